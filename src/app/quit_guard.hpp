#pragma once
// How the application ends and answers a second start. Runs on the main thread.
//
// Quit guard: an exit the host raises on its own (no exit code: the last window closed,
// SIGTERM/SIGINT/SIGHUP, Ctrl+Q) is held back while the page reports a dictation in
// progress, or a session recording or a legacy capture runs, and window "main"
// exists; "main" then receives a close request, so the page asks the question its close
// button asks (save the notes, or stop the capture) before it destroys the window. An exit
// that carries a code (the page's own exit or restart) is never held back.

#include "host/app_handle.hpp"
#include "host/plugin.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <optional>

namespace nuvra::app {

enum class ExitVerdict { Proceed,
    Prevent };

// The decision alone.
[[nodiscard]] bool should_hold_back_exit(std::optional<int> exit_code, bool dictation_active, bool main_window_exists);

// The guard with its effect: when it holds the exit back it calls `post_close_request`
// (false when the request could not be posted: logged, and the exit stays prevented).
[[nodiscard]] ExitVerdict guard_exit_request(std::optional<int> exit_code, bool dictation_active, bool main_window_exists,
    std::function<bool()> const& post_close_request);

// The guard over the running application: reads DictationCaptureManager's flag, whether a
// recording or capture runs and whether "main" exists, and posts the close request to the
// main loop (never re-entrantly).
[[nodiscard]] ExitVerdict guard_exit_request(host::AppHandle& app, std::optional<int> exit_code);

// For every run event: only exit requests are examined; every other event proceeds.
[[nodiscard]] ExitVerdict on_run_event(host::AppHandle& app, host::RunEvent const& event);

// Once the exit is decided, before the process ends: a legacy capture or a session
// recording still running is stopped the way its stop command would, so its last partial
// segment is stored and its markers or manifest say where it ended, instead of up to ten
// seconds of audio going with the process. When this process stopped a session recording,
// the delivery then declares the stop to the service, waited for at most
// kExitDeliveryLimit; what is not sent by then is delivered at the next start.
inline constexpr std::chrono::milliseconds kExitDeliveryLimit { 15'000 };
void finish_captures_before_exit(host::AppHandle& app);

// What the second-launch callback asks of window "main"; each returns false on failure.
class MainWindowRequests {
public:
    virtual ~MainWindowRequests() = default;
    [[nodiscard]] virtual bool exists() = 0;
    virtual bool unminimize() = 0;
    virtual bool show() = 0;
    // Brings the window forward with the launching token (host/single_instance.hpp), or
    // without one when it is empty.
    virtual bool set_focus(std::string const& activation_token) = 0;
};

// The second-launch callback: the second process's arguments and folder are ignored; when
// "main" exists it is unminimized, shown and focused with the second start's launching
// token, each request sent even when the one before failed, failures neither reported nor
// logged.
void present_after_second_launch(MainWindowRequests& main_window, std::string const& activation_token);

// The sign-in's window focus: when "main" exists it is unminimized, shown and focused,
// stopping at the first request that fails. Error: the request that failed. No window:
// nothing to do, success.
[[nodiscard]] std::expected<void, std::string> focus_main_window(MainWindowRequests& main_window);

}
