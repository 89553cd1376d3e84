#pragma once
// An upload worker's thread and the signal that asks it to leave, kept under its
// manager's control lock (commands only). Signal is the path's own stop signal.

#include "support/try.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace nuvra::support::worker {

struct StartedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished; // set when body has returned
};

// Runs body on a new thread carrying name (Linux keeps 15 bytes). An exception escaping
// body is logged under logger_name and ends the thread, not the process. The error is the
// system's text.
[[nodiscard]] std::expected<StartedThread, std::string> start_named_thread(char const* name, char const* logger_name, std::function<void()> body);

template<typename Signal>
struct WorkerThread {
    std::optional<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<Signal> signal;

    // Joins and forgets a thread whose body has returned.
    void reap_if_finished()
    {
        if (!thread || !finished || !finished->load(std::memory_order_acquire))
            return;
        if (thread->joinable())
            thread->join();
        thread.reset();
        finished.reset();
        signal.reset();
    }

    // Starts body(signal) with a fresh signal (see start_named_thread).
    [[nodiscard]] std::expected<void, std::string> spawn(char const* name, char const* logger_name, std::function<void(Signal&)> body)
    {
        auto fresh = std::make_shared<Signal>();
        auto started = NUVRA_TRY_VALUE(start_named_thread(name, logger_name, [body = std::move(body), fresh] { body(*fresh); }));
        thread = std::move(started.thread);
        finished = std::move(started.finished);
        signal = std::move(fresh);
        return {};
    }

    // The thread taken out, to be joined outside the lock.
    [[nodiscard]] std::optional<std::thread> take()
    {
        auto out = std::move(thread);
        thread.reset();
        return out;
    }

    // Waits for the thread to end (it must have been asked to) and forgets it.
    void join()
    {
        if (thread && thread->joinable())
            thread->join();
        thread.reset();
    }
};

}
