#pragma once
// The device list the page shows in its microphone picker: every input device with its
// default and supported stream configurations. A device that cannot describe itself is
// reported in skipped_device_errors; it never fails the whole list.
//
// Commands (no arguments, the snapshot's JSON as result, a bare error text):
// audio_v3_audio_input_devices and recording_audio_input_devices share this body.

#include "platform/name.hpp"
#include "platform/audio_input.hpp"
#include "support/wire.hpp"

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

constexpr auto wire_shape(std::type_identity<AudioInputConfigSnapshot>)
{
    using S = AudioInputConfigSnapshot;
    using namespace support::wire;
    return shape<S>("AudioInputConfigSnapshot", member("channels", &S::channels), member("sample_rate_hz", &S::sample_rate_hz),
        member("sample_format", &S::sample_format));
}

struct AudioInputConfigRangeSnapshot {
    std::uint16_t channels { 0 };
    std::uint32_t min_sample_rate_hz { 0 };
    std::uint32_t max_sample_rate_hz { 0 };
    std::string sample_format;
};

constexpr auto wire_shape(std::type_identity<AudioInputConfigRangeSnapshot>)
{
    using S = AudioInputConfigRangeSnapshot;
    using namespace support::wire;
    return shape<S>("AudioInputConfigRangeSnapshot", member("channels", &S::channels), member("min_sample_rate_hz", &S::min_sample_rate_hz),
        member("max_sample_rate_hz", &S::max_sample_rate_hz), member("sample_format", &S::sample_format));
}

struct AudioInputDeviceSnapshot {
    std::string id;
    std::string name;
    bool is_default { false };
    std::optional<AudioInputConfigSnapshot> default_config;
    std::optional<std::string> default_config_error;
    std::vector<AudioInputConfigRangeSnapshot> supported_configs;
};

constexpr auto wire_shape(std::type_identity<AudioInputDeviceSnapshot>)
{
    using S = AudioInputDeviceSnapshot;
    using namespace support::wire;
    return shape<S>("AudioInputDeviceSnapshot", member("id", &S::id), member("name", &S::name), member("is_default", &S::is_default),
        member("default_config", &S::default_config), member("default_config_error", &S::default_config_error),
        member("supported_configs", &S::supported_configs));
}

struct AudioInputDevicesSnapshot {
    bool supported { true };
    std::string platform { platform::kPlatformName };
    std::vector<AudioInputDeviceSnapshot> devices;
    std::vector<std::string> skipped_device_errors;
};

// Keys in the order the page reads them.
constexpr auto wire_shape(std::type_identity<AudioInputDevicesSnapshot>)
{
    using S = AudioInputDevicesSnapshot;
    using namespace support::wire;
    return shape<S>("AudioInputDevicesSnapshot", member("supported", &S::supported), member("platform", &S::platform),
        member("devices", &S::devices), member("skipped_device_errors", &S::skipped_device_errors));
}
using support::wire::to_json;

// Enumerates the host's input devices. Error: "Failed to list input devices: {e}".
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> list_input_devices(platform::AudioHost& host);

// The command bodies, on the host chosen by NUVRA_AUDIO_INPUT.
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> audio_v3_audio_input_devices();
[[nodiscard]] std::expected<AudioInputDevicesSnapshot, std::string> recording_audio_input_devices();

}
