#pragma once
// The application without a window, for the command harness: the same managed states,
// namespaces, setup hook and dispatcher, with a "main thread" that is a task queue run by
// run_until_exit(). No window exists, so the quit guard never holds an exit back.

#include "host/app_handle.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace nuvra::app {

class HeadlessApp final : public host::AppHandle {
public:
    HeadlessApp(std::shared_ptr<host::StateRegistry> states, std::shared_ptr<host::Runtime> runtime);
    // Shuts the runtime down first: its timers (a recording's status watch) and tasks hold
    // this handle, so none may run once it is gone.
    ~HeadlessApp() override;

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    host::StateRegistry& states() override { return *m_states; }
    host::Runtime& runtime() override { return *m_runtime; }
    void post_to_main(std::function<void()> fn) override;
    // No page, so no listener.
    void emit_to_page(std::string, support::json::Json) override { }
    bool has_window(std::string_view) const override { return false; }
    void request_close(std::string_view) override { }
    void exit(std::optional<int> code) override;

    // Runs posted tasks on the calling thread until exit(); returns the exit code.
    int run_until_exit();

private:
    std::shared_ptr<host::StateRegistry> m_states;
    std::shared_ptr<host::Runtime> m_runtime;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::optional<int> m_exit;
};

}
