// The legacy path's native capture, and what its outbox still holds.
#pragma once
#include "app/command_definition.hpp"

#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/outbox_status.hpp"

namespace nuvra::app::commands {

namespace legacy_capture_bodies {

namespace legacy = nuvra::legacy_recording;

// Start has a body because the page may omit its options, while the capture function wants them in
// every call.
inline auto recording_native_capture_start(
    App app, State<NativeCaptureManager> state, Optional<Record<legacy::NativeCaptureStartOptions, "options">> options)
{
    // An absent record becomes a default-constructed one here, so the defaults are those of the
    // struct's own members.
    return legacy::recording_native_capture_start(app, state, options.value.value_or(legacy::NativeCaptureStartOptions {}));
}

}

// Stop and the two status commands need no such conversion and point at the feature's functions;
// the outbox status is the one row marked kNotFromPage.
inline constexpr CommandDef kLegacyCapture[] = {
    define<"recording_native_capture_start", Mode::Sync, &legacy_capture_bodies::recording_native_capture_start>(),
    define<"recording_native_capture_stop", Mode::Sync, &nuvra::legacy_recording::recording_native_capture_stop>(),
    define<"recording_native_capture_status", Mode::Sync, &nuvra::legacy_recording::recording_native_capture_status>(),
    define<"recording_native_outbox_status", Mode::Sync, &nuvra::legacy_recording::recording_native_outbox_status>(kNotFromPage),
};

}
