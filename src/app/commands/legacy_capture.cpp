// The legacy path's native capture, and what its outbox still holds.
#include "app/commands/features.hpp"

#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/outbox_status.hpp"

namespace nuvra::app::commands {

namespace {

namespace legacy = nuvra::legacy_recording;

// The options are optional as a whole: the page may leave out the record and not just fields in
// it.
auto recording_native_capture_start(
    App app, State<NativeCaptureManager> state, Optional<Record<legacy::NativeCaptureStartOptions, "options">> options)
{
    // Without "options" the capture gets a default-constructed NativeCaptureStartOptions, so the
    // function behind this never has to handle a missing record.
    return legacy::recording_native_capture_start(app, state, options.value.value_or(legacy::NativeCaptureStartOptions {}));
}

// Stop takes the app as well as the manager, as start does, while status needs the manager alone.
auto recording_native_capture_stop(App app, State<NativeCaptureManager> state) { return legacy::recording_native_capture_stop(app, state); }
auto recording_native_capture_status(State<NativeCaptureManager> state) { return legacy::recording_native_capture_status(state); }
// Takes no capture state, so it can be asked whether or not a capture was ever started.
auto recording_native_outbox_status(App app) { return legacy::recording_native_outbox_status(app); }

constexpr CommandDef kLegacyCapture[] = {
    define<"recording_native_capture_start", Mode::Sync, &recording_native_capture_start>(),
    define<"recording_native_capture_stop", Mode::Sync, &recording_native_capture_stop>(),
    define<"recording_native_capture_status", Mode::Sync, &recording_native_capture_status>(),
    define<"recording_native_outbox_status", Mode::Sync, &recording_native_outbox_status>(kNotFromPage),
};

}

std::span<CommandDef const> legacy_capture() { return kLegacyCapture; }

}
