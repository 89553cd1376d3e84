/*
 * Decides whether an exit may go ahead and, in a separate later step, stops running captures so
 * their audio is stored. on_run_event picks out exit requests, the AppHandle overload gathers the
 * application's state, and the other overload applies the rule and asks for the close request.
 * Missing managed states are tolerated throughout. The last two functions bring the main window
 * forward, one ignoring failures and one reporting the first.
 */
#include "app/quit_guard.hpp"

#include "app/managed_states.hpp"
#include "legacy_recording/native_capture.hpp"
#include "support/log.hpp"

namespace nuvra::app {

bool should_hold_back_exit(std::optional<int> exit_code, bool dictation_active, bool main_window_exists)
{
    // The presence of a code is tested, not its value, so an exit with code 0 still proceeds
    // during a dictation.
    return !exit_code.has_value() && dictation_active && main_window_exists;
}

ExitVerdict guard_exit_request(std::optional<int> exit_code, bool dictation_active, bool main_window_exists,
    std::function<bool()> const& post_close_request)
{
    if (!should_hold_back_exit(exit_code, dictation_active, main_window_exists))
        return ExitVerdict::Proceed;
    if (!post_close_request())
        support::log::get("nuvra::app::quit_guard")->error("dictation quit confirmation could not be requested");
    return ExitVerdict::Prevent;
}

namespace {

bool recording_in_progress(host::AppHandle& app)
{
    // Either recorder is enough. A legacy status that cannot be read counts as not recording, so
    // it does not hold the exit back.
    if (auto recorder = app.state<V3RecorderManager>(); recorder && recorder->active())
        return true;
    auto capture = app.state<legacy_recording::NativeCaptureManager>();
    if (!capture)
        return false;
    auto status = legacy_recording::recording_native_capture_status(*capture);
    return status && status->active;
}

}

ExitVerdict guard_exit_request(host::AppHandle& app, std::optional<int> exit_code)
{
    if (exit_code)
        return ExitVerdict::Proceed;
    auto dictation = app.state<DictationCaptureManager>();
    // A running recording or capture is passed on as dictation_active, so all three are held back
    // by the same rule.
    bool active = (dictation && dictation_active_flag(*dictation).load()) || recording_in_progress(app);
    return guard_exit_request(exit_code, active, app.has_window("main"), [&app] {
        // Posting keeps the close request out of the exit request still being handled. The posted
        // lambda holds app by reference, so app must outlive it.
        app.post_to_main([&app] { app.request_close("main"); });
        return true;
    });
}

ExitVerdict on_run_event(host::AppHandle& app, host::RunEvent const& event)
{
    if (event.kind != host::RunEventKind::ExitRequested)
        return ExitVerdict::Proceed;
    return guard_exit_request(app, event.exit_code);
}

namespace {

void finish_legacy_capture(host::AppHandle& app)
{
    auto capture = app.state<legacy_recording::NativeCaptureManager>();
    if (!capture)
        return;
    auto status = legacy_recording::recording_native_capture_status(*capture);
    if (!status || !status->active)
        return;
    auto stopped = legacy_recording::recording_native_capture_stop(app, *capture);
    auto log = support::log::get("nuvra::app::quit_guard");
    if (!stopped)
        log->error("the running capture could not be stopped before the exit: {}", wire_text(stopped.error()));
    else
        log->info("the running capture was stopped before the exit");
}

void finish_session_recording(host::AppHandle& app, std::chrono::steady_clock::time_point deadline)
{
    auto recorder = app.state<V3RecorderManager>();
    if (!recorder)
        return;
    auto log = support::log::get("nuvra::app::quit_guard");
    if (recorder->active()) {
        if (auto stopped = recorder->stop(); !stopped)
            log->error("the running session recording could not be stopped before the exit: {}", stopped.error());
        else
            log->info("the running session recording was stopped before the exit");
    }
    // Checked after the stop above, so it covers that stop as well as earlier ones in this
    // process; without any, the exit does not wait for a delivery.
    if (!recorder->stopped_any())
        return;
    auto worker = app.state<audio_v3::recording::delivery::DeliveryWorkerManager>();
    auto config = app.state<recording_shared::ConfigManager>();
    auto disavowal = app.state<ServerDisavowal>();
    auto root = audio_v3::recording::storage_root(app);
    if (!worker || !config || !disavowal || !root)
        return;
    (void)worker->deliver_before_exit(*root, *config, *disavowal, deadline);
}

}

void finish_captures_before_exit(host::AppHandle& app)
{
    // The deadline is fixed before the legacy stop, so time spent there comes out of the
    // delivery's 15 seconds: a stop taking 4 leaves 11.
    auto const deadline = std::chrono::steady_clock::now() + kExitDeliveryLimit;
    finish_legacy_capture(app);
    finish_session_recording(app, deadline);
}

void present_after_second_launch(MainWindowRequests& main_window, std::string const& activation_token)
{
    if (!main_window.exists())
        return;
    (void)main_window.unminimize();
    (void)main_window.show();
    (void)main_window.set_focus(activation_token);
}

std::expected<void, std::string> focus_main_window(MainWindowRequests& main_window)
{
    if (!main_window.exists())
        return {};
    if (!main_window.unminimize())
        return std::unexpected(std::string("unminimize failed"));
    if (!main_window.show())
        return std::unexpected(std::string("show failed"));
    // The braces pass an empty token, since no second launch supplied one.
    if (!main_window.set_focus({}))
        return std::unexpected(std::string("set focus failed"));
    return {};
}

}
