/*
 * Stands in for the application, its channel hub and the caller of a command, so that tests can
 * run host code without a window. FakeApp queues work for the main thread until the test calls
 * run_main_tasks(), and records events, close requests and exits. RecordingChannelHub keeps
 * channel messages in order of arrival, and CallProbe makes a call and catches its reply. Calls
 * may come from several threads, so each class guards its records with a mutex.
 */
#include "test_support/fake_app.hpp"

namespace nuvra::testing {

FakeApp::FakeApp()
    : data_root("nuvra-app")
    , m_runtime(std::make_unique<host::Runtime>())
{
    m_windows["main"] = true;
}

// Shuts the runtime down while the mutex and the queues still exist, since members are destroyed
// only after this body.
FakeApp::~FakeApp() { m_runtime->shutdown(); }

std::expected<std::filesystem::path, std::string> FakeApp::app_data_dir() const
{
    std::lock_guard lock(m_mutex);
    if (m_app_data_error)
        return std::unexpected(*m_app_data_error);
    return data_root.path() / "app.mynuvra.desktop";
}

void FakeApp::post_to_main(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    m_main_tasks.push_back(std::move(fn));
}

// Goes on until the queue is empty, so tasks posted by a running task also run and are counted:
// one task that posts another gives 2. A task that keeps posting itself would never let this
// return.
std::size_t FakeApp::run_main_tasks()
{
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_main_tasks.empty())
                return ran;
            task = std::move(m_main_tasks.front());
            m_main_tasks.pop_front();
        }
        // Runs with the lock released, because the task may call post_to_main() or another method
        // that takes m_mutex.
        task();
        ++ran;
    }
}

void FakeApp::emit_to_page(std::string event, host::Json payload)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back({ std::move(event), std::move(payload) });
}

std::vector<FakeApp::Event> FakeApp::emitted_events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool FakeApp::has_window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    // A label set to false and a label never set give the same answer.
    return it != m_windows.end() && it->second;
}

void FakeApp::set_window(std::string label, bool exists)
{
    std::lock_guard lock(m_mutex);
    m_windows[std::move(label)] = exists;
}

void FakeApp::request_close(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    close_requests.emplace_back(label);
}

void FakeApp::exit(std::optional<int> code)
{
    std::lock_guard lock(m_mutex);
    exits.push_back(code);
}

bool RecordingChannelHub::deliver(std::uint64_t, std::uint64_t channel_id, std::uint64_t index, std::string json)
{
    std::lock_guard lock(m_mutex);
    // A hub that is not alive refuses the message and keeps no trace of it.
    if (!m_alive)
        return false;
    m_messages.push_back({ channel_id, index, std::move(json) });
    m_cv.notify_all();
    return true;
}

void RecordingChannelHub::end(std::uint64_t, std::uint64_t channel_id, std::uint64_t index)
{
    std::lock_guard lock(m_mutex);
    // An entry without text marks the end of a channel, in the same list as its messages.
    m_messages.push_back({ channel_id, index, std::nullopt });
    m_cv.notify_all();
}

std::vector<RecordingChannelHub::Message> RecordingChannelHub::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

bool RecordingChannelHub::wait_for(std::function<bool(std::vector<Message> const&)> const& pred, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // pred runs with m_mutex held, so it must use the list it is given and not call messages().
    // The result is what pred last returned, also on a timeout.
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_messages); });
}

void RecordingChannelHub::set_alive(bool alive)
{
    std::lock_guard lock(m_mutex);
    m_alive = alive;
}

host::Call CallProbe::make(std::string name, host::Payload payload, std::shared_ptr<host::ChannelHub> channels)
{
    host::Call call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    call.channels = std::move(channels);
    // Captures copies of the pointers, so the reply lands where wait() looks for it. Calls made
    // from one probe share that place, and a later reply replaces an earlier one.
    call.responder = host::Responder([mutex = mutex, cv = cv, reply = reply](host::Reply r) {
        std::lock_guard lock(*mutex);
        *reply = std::move(r);
        cv->notify_all();
    });
    return call;
}

std::optional<host::Reply> CallProbe::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(*mutex);
    cv->wait_for(lock, timeout, [&] { return reply->has_value(); });
    // Empty after a timeout. The reply is copied and stays in place, so a second wait returns it
    // at once.
    return *reply;
}

}
