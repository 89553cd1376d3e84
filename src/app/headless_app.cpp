/*
 * Plays the main thread as a locked queue: other threads post tasks or ask for exit, and
 * run_until_exit runs the tasks in order.
 */
#include "app/headless_app.hpp"

#include "support/app_data_dir.hpp"

namespace nuvra::app {

HeadlessApp::HeadlessApp(std::shared_ptr<host::StateRegistry> states, std::shared_ptr<host::Runtime> runtime)
    : m_states(std::move(states))
    , m_runtime(std::move(runtime))
{
}

HeadlessApp::~HeadlessApp() { m_runtime->shutdown(); }

std::expected<std::filesystem::path, std::string> HeadlessApp::app_data_dir() const { return support::resolve_app_data_dir(); }

void HeadlessApp::post_to_main(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(fn));
    m_cv.notify_one();
}

void HeadlessApp::exit(std::optional<int> code)
{
    std::lock_guard lock(m_mutex);
    // The first exit code wins: exit(2) then exit(0) returns 2.
    if (!m_exit)
        m_exit = code.value_or(0);
    m_cv.notify_one();
}

int HeadlessApp::run_until_exit()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return m_exit || !m_tasks.empty(); });
        // Exit waits until the queue is empty.
        if (m_tasks.empty())
            return *m_exit;
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Unlocked so a task can itself post or exit without deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

}
