#pragma once
// The shared asynchronous runtime: a small pool for tasks that must not block, an elastic
// pool for blocking work (keyring calls, dialog waits, dictation start and stop), and the
// serial command thread on which synchronous commands run in arrival order.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace nuvra::host {

class Runtime {
public:
    explicit Runtime(unsigned async_threads = 2);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Non-blocking tasks (asynchronous commands, timers, listeners).
    boost::asio::io_context& io() { return m_io; }
    void spawn(std::function<void()> task);

    // Blocking work: each job gets a thread of the elastic pool, so long waits never
    // starve one another or the async pool.
    void spawn_blocking(std::function<void()> job);

    template<typename Fn>
    auto blocking(Fn fn) -> std::future<std::invoke_result_t<Fn>>
    {
        using R = std::invoke_result_t<Fn>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return future;
    }

    // The serial command thread: jobs run one at a time, in the order posted.
    void post_command(std::function<void()> job);

    // Stops accepting work and joins every thread (pending jobs of the command thread run).
    void shutdown();

private:
    struct Impl;
    boost::asio::io_context m_io;
    std::unique_ptr<Impl> m_impl;
};

}
