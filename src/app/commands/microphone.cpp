// Microphone permission and input devices, for both recording paths.
#include "app/commands/features.hpp"

#include "audio_v3/microphone/input_devices.hpp"
#include "audio_v3/microphone/microphone_permission.hpp"

namespace nuvra::app::commands {

namespace {

namespace mic = audio_v3::microphone;

// The mic:: is needed in these six bodies: without it the name would mean the function being
// defined, whose auto return type is not yet known, and the call would not compile.
auto audio_v3_microphone_permission_status() { return mic::audio_v3_microphone_permission_status(); }
auto audio_v3_microphone_permission_request() { return mic::audio_v3_microphone_permission_request(); }
// Each recording path has its own commands, and each calls the function with its own prefix, so a
// change to one path's function need not alter the other's answer.
auto recording_microphone_permission_status() { return mic::recording_microphone_permission_status(); }
auto recording_microphone_permission_request() { return mic::recording_microphone_permission_request(); }
auto audio_v3_audio_input_devices() { return mic::audio_v3_audio_input_devices(); }
auto recording_audio_input_devices() { return mic::recording_audio_input_devices(); }

// Of the two permission status commands only the recording_ one is marked kNotFromPage; both
// permission requests and both device lists are left unmarked.
constexpr CommandDef kMicrophone[] = {
    define<"audio_v3_microphone_permission_status", Mode::Sync, &audio_v3_microphone_permission_status>(),
    define<"audio_v3_microphone_permission_request", Mode::Sync, &audio_v3_microphone_permission_request>(),
    define<"recording_microphone_permission_status", Mode::Sync, &recording_microphone_permission_status>(kNotFromPage),
    define<"recording_microphone_permission_request", Mode::Sync, &recording_microphone_permission_request>(),
    define<"audio_v3_audio_input_devices", Mode::Sync, &audio_v3_audio_input_devices>(),
    define<"recording_audio_input_devices", Mode::Sync, &recording_audio_input_devices>(),
};

}

std::span<CommandDef const> microphone() { return kMicrophone; }

}
