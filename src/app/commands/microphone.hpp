// Microphone permission and input devices, for both recording paths.
#pragma once
#include "app/command_definition.hpp"

#include "audio_v3/microphone/input_devices.hpp"
#include "audio_v3/microphone/microphone_permission.hpp"

namespace nuvra::app::commands {

// None of these functions needs an argument reshaped, so they are listed directly and this feature
// has no bodies of its own. Both paths' functions live in the one microphone namespace, so only
// the prefix tells them apart: take care not to pair a name with the other path's function.
inline constexpr CommandDef kMicrophone[] = {
    define<"audio_v3_microphone_permission_status", Mode::Sync, &audio_v3::microphone::audio_v3_microphone_permission_status>(),
    define<"audio_v3_microphone_permission_request", Mode::Sync, &audio_v3::microphone::audio_v3_microphone_permission_request>(),
    define<"recording_microphone_permission_status", Mode::Sync, &audio_v3::microphone::recording_microphone_permission_status>(kNotFromPage),
    define<"recording_microphone_permission_request", Mode::Sync, &audio_v3::microphone::recording_microphone_permission_request>(),
    define<"audio_v3_audio_input_devices", Mode::Sync, &audio_v3::microphone::audio_v3_audio_input_devices>(),
    define<"recording_audio_input_devices", Mode::Sync, &audio_v3::microphone::recording_audio_input_devices>(),
};

}
