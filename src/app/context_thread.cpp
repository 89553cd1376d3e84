/*
 * Runs a function on a new POSIX thread with a chosen stack size and blocks until it ends,
 * returning an error if the thread cannot be set up.
 */
#include "app/context_thread.hpp"

#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <pthread.h>

namespace nuvra::app {

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> fn, char const* name)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    auto job = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread {};
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                (*static_cast<std::function<void()>*>(data))();
                return nullptr;
            },
            job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    // Linux allows 15 characters plus the terminator: "generate-context" loses its last letter.
    pthread_setname_np(thread, std::string(name).substr(0, 15).c_str());
    // The join keeps job alive while the thread uses it.
    pthread_join(thread, nullptr);
    return {};
}

}
