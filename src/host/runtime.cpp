/*
 * Runs work on three kinds of threads: an io_context pool for short tasks, a pool that grows for
 * blocking jobs, and one thread for ordered commands. Each queue has its own mutex, condition
 * variable and stop flag, and its loop empties the queue before it obeys the flag. shutdown ends
 * the three in turn and drops m_impl, after which posting does nothing.
 */
#include "host/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra::host {

struct Runtime::Impl {
    // Keeps run() from returning while the io_context has nothing to do.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> async_threads;

    std::mutex blocking_mutex;
    std::condition_variable blocking_cv;
    std::deque<std::function<void()>> blocking_jobs;
    std::vector<std::thread> blocking_threads;
    // Threads waiting for a job, guarded by blocking_mutex; spawn_blocking reads it to decide
    // whether to grow.
    unsigned idle_blocking { 0 };
    bool stopping { false };

    std::mutex command_mutex;
    std::condition_variable command_cv;
    std::deque<std::function<void()>> command_jobs;
    std::thread command_thread;
    bool command_stopping { false };

    explicit Impl(boost::asio::io_context& io)
        : work(io.get_executor())
    {
    }

    void blocking_loop()
    {
        std::unique_lock lock(blocking_mutex);
        for (;;) {
            ++idle_blocking;
            blocking_cv.wait(lock, [&] { return stopping || !blocking_jobs.empty(); });
            --idle_blocking;
            // Woken with an empty queue means stopping, so jobs already queued still run first.
            if (blocking_jobs.empty())
                return;
            auto job = std::move(blocking_jobs.front());
            blocking_jobs.pop_front();
            // The job runs unlocked so that others can post meanwhile, even the job itself.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    void command_loop()
    {
        std::unique_lock lock(command_mutex);
        for (;;) {
            command_cv.wait(lock, [&] { return command_stopping || !command_jobs.empty(); });
            if (command_jobs.empty())
                return;
            auto job = std::move(command_jobs.front());
            command_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
};

Runtime::Runtime(unsigned async_threads)
    : m_impl(std::make_unique<Impl>(m_io))
{
    for (unsigned i = 0; i < async_threads; ++i)
        m_impl->async_threads.emplace_back([this] { m_io.run(); });
    // A single thread takes from the front, which gives commands their order.
    m_impl->command_thread = std::thread([this] { m_impl->command_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task)
{
    if (!m_impl)
        return; // shut down: nothing runs any more
    boost::asio::post(m_io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> job)
{
    if (!m_impl)
        return;
    std::lock_guard lock(m_impl->blocking_mutex);
    if (m_impl->stopping)
        return;
    m_impl->blocking_jobs.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, so jobs are compared with idle threads:
    // with one idle and two queued, a new thread starts. Threads are kept until shutdown.
    if (m_impl->idle_blocking < m_impl->blocking_jobs.size())
        m_impl->blocking_threads.emplace_back([this] { m_impl->blocking_loop(); });
    m_impl->blocking_cv.notify_one();
}

void Runtime::post_command(std::function<void()> job)
{
    if (!m_impl)
        return;
    std::lock_guard lock(m_impl->command_mutex);
    if (m_impl->command_stopping)
        return;
    m_impl->command_jobs.push_back(std::move(job));
    m_impl->command_cv.notify_one();
}

// A second call returns at once, so the destructor may follow an explicit one. It must not run on
// one of these threads, which cannot join itself.
void Runtime::shutdown()
{
    if (!m_impl)
        return;
    {
        std::lock_guard lock(m_impl->command_mutex);
        m_impl->command_stopping = true;
    }
    m_impl->command_cv.notify_all();
    // Commands go first: those still queued run while both pools accept work.
    if (m_impl->command_thread.joinable())
        m_impl->command_thread.join();
    m_impl->work.reset();
    // Makes run() return soon; tasks not yet started are left unrun.
    m_io.stop();
    for (auto& t : m_impl->async_threads)
        if (t.joinable())
            t.join();
    {
        std::lock_guard lock(m_impl->blocking_mutex);
        m_impl->stopping = true;
    }
    m_impl->blocking_cv.notify_all();
    // No lock is needed to walk the list, since the stop flag keeps spawn_blocking from adding
    // threads. This waits for queued and running jobs to finish.
    for (auto& t : m_impl->blocking_threads)
        if (t.joinable())
            t.join();
    m_impl.reset();
}

}
