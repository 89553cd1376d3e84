#pragma once
// A real AppHandle without a window: its own state registry, runtime and app-data folder
// (a TempDir), and a "main thread" that is a serial queue drained by run_main_tasks().

#include "host/app_handle.hpp"
#include "host/call.hpp"
#include "test_support/temp_dir.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace nuvra::testing {

class FakeApp final : public host::AppHandle {
public:
    FakeApp();
    ~FakeApp() override;

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    host::StateRegistry& states() override { return m_states; }
    host::Runtime& runtime() override { return *m_runtime; }
    void post_to_main(std::function<void()> fn) override;
    // Recorded in emitted_events, in order.
    void emit_to_page(std::string event, host::Json payload) override;
    bool page_shown() const override { return shown.load(); }
    bool has_window(std::string_view label) const override;
    void request_close(std::string_view label) override;
    void exit(std::optional<int> code) override;

    // Runs what was posted to main so far; returns how many ran.
    std::size_t run_main_tasks();
    void set_window(std::string label, bool exists);
    void fail_app_data_dir(std::string error) { m_app_data_error = std::move(error); }

    struct Event {
        std::string event;
        host::Json payload;
    };
    // What was emitted so far (a copy; emits may come from any thread).
    std::vector<Event> emitted_events() const;
    std::atomic<bool> shown { true }; // what page_shown() says
    std::vector<std::string> close_requests;
    std::vector<std::optional<int>> exits;
    TempDir data_root;

private:
    host::StateRegistry m_states;
    std::unique_ptr<host::Runtime> m_runtime;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_main_tasks;
    std::vector<Event> m_events;
    std::map<std::string, bool, std::less<>> m_windows;
    std::optional<std::string> m_app_data_error;
};

// Records every channel message, in the order delivered.
class RecordingChannelHub final : public host::ChannelHub {
public:
    struct Message {
        std::uint64_t channel;
        std::uint64_t index;
        std::optional<std::string> json; // nullopt for the end marker
    };
    bool deliver(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index, std::string json) override;
    void end(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index) override;

    std::vector<Message> messages() const;
    // Waits until a message satisfying pred has arrived (or the timeout passes).
    bool wait_for(std::function<bool(std::vector<Message> const&)> const& pred, std::chrono::milliseconds timeout);
    void set_alive(bool alive);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Message> m_messages;
    bool m_alive { true };
};

// A call with a JSON payload whose reply can be awaited.
struct CallProbe {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::optional<host::Reply>> reply = std::make_shared<std::optional<host::Reply>>();

    host::Call make(std::string name, host::Payload payload, std::shared_ptr<host::ChannelHub> channels = nullptr);
    // The reply, waiting up to timeout for it.
    std::optional<host::Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

}
