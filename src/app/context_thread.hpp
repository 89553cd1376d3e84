#pragma once
// Runs a builder on a fresh thread with an explicit stack size and waits for it: the
// generated application context is large, and the main thread's stack is not ours to size.

#include "support/try.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace nuvra::app {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Error texts: "unable to create thread with 8MiB stack: {}" when the thread cannot start,
// "creating the generated context panicked: {}" when the builder throws.
template<typename T>
std::expected<T, std::string> build_on_context_thread(std::function<std::expected<T, std::string>()> builder);

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> fn, char const* name);

template<typename T>
std::expected<T, std::string> build_on_context_thread(std::function<std::expected<T, std::string>()> builder)
{
    std::expected<T, std::string> result = std::unexpected(std::string("the context thread produced nothing"));
    NUVRA_TRY(run_on_thread_with_stack(
        kContextStackSize,
        [&] {
            try {
                result = builder();
            } catch (std::exception const& e) {
                result = std::unexpected(std::string("creating the generated context panicked: ") + e.what());
            } catch (...) {
                result = std::unexpected(std::string("creating the generated context panicked"));
            }
        },
        "generate-context"));
    return result;
}

}
