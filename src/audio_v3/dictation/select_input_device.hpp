#pragma once
// select_device over the platform's audio host: the device for an optional id from the
// page, with the shared error texts ("Selected input device id is invalid or stale: {e}",
// "Selected input device is unavailable.", "No default input device is available.").
// Used by dictation and the microphone check.

#include "platform/audio_input.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::audio_v3::dictation {

[[nodiscard]] std::expected<std::unique_ptr<platform::InputDevice>, std::string> select_input_device(
    platform::AudioHost& host, std::optional<std::string_view> device_id);

}
