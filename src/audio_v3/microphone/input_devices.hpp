#pragma once
// The device list the page shows in its microphone picker: every input device with its
// default and supported stream configurations. A device that cannot describe itself is
// reported in skipped_device_errors; it never fails the whole list.
//
// Commands (no arguments, the snapshot's JSON as result, a bare error text):
// audio_v3_audio_input_devices and recording_audio_input_devices share this body.

#include "platform/audio_input.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::audio_v3::microphone {

struct AudioInputConfigSnapshot {
    std::uint16_t channels { 0 };
    std::uint32_t sample_rate_hz { 0 };
    std::string sample_format;
};

struct AudioInputConfigRangeSnapshot {
    std::uint16_t channels { 0 };
    std::uint32_t min_sample_rate_hz { 0 };
    std::uint32_t max_sample_rate_hz { 0 };
    std::string sample_format;
};

struct AudioInputDeviceSnapshot {
    std::string id;
    std::string name;
    bool is_default { false };
    std::optional<AudioInputConfigSnapshot> default_config;
    std::optional<std::string> default_config_error;
    std::vector<AudioInputConfigRangeSnapshot> supported_configs;
};

struct AudioInputDevicesSnapshot {
    bool supported { true };
    std::string platform { "macos" };
    std::vector<AudioInputDeviceSnapshot> devices;
    std::vector<std::string> skipped_device_errors;
};

// Enumerates the host's input devices. Error: "Failed to list input devices: {e}".
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> list_input_devices(platform::AudioHost& host);

// The command bodies, on the host chosen by NUVRA_AUDIO_INPUT.
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> audio_v3_audio_input_devices();
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> recording_audio_input_devices();

// Keys in the order the page reads them.
[[nodiscard]] support::json::Json to_json(AudioInputDevicesSnapshot const& snapshot);

}
