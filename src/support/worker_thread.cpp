/*
 * Runs a body on a new thread behind an exception barrier and sets a shared flag as the last step,
 * so the owner can tell when a join will hardly wait.
 */
#include "support/worker_thread.hpp"

#include "support/log.hpp"

#include <exception>
#include <pthread.h>
#include <system_error>

namespace nuvra::support::worker {

std::expected<StartedThread, std::string> start_named_thread(char const* name, char const* logger_name, std::function<void()> body)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        // name and logger_name are captured as bare pointers and read on the new thread, so both
        // strings must outlive it.
        std::thread thread([name, logger_name, body = std::move(body), finished] {
            (void)::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
            try {
                body();
            } catch (std::exception const& e) {
                // Nothing in a worker's loop throws by design; a stray exception must not
                // take the process down with std::terminate.
                log::get(logger_name)->error("{} ended by an exception: {}", name, e.what());
            } catch (...) {
                log::get(logger_name)->error("{} ended by an exception", name);
            }
            // Reached after a throw too; pairs with the acquire load in reap_if_finished.
            finished->store(true, std::memory_order_release);
        });
        return StartedThread { std::move(thread), std::move(finished) };
    } catch (std::system_error const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}
