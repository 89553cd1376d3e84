/*
 * Builds the picker's snapshot in one pass over the host's devices, after reading the default
 * device's id to mark its entry. Failures land at three levels: a failed enumeration is the call's
 * error, an unreadable id or range list moves the device to the skipped list, and an unreadable
 * default configuration is noted inside its entry.
 */
#include "audio_v3/microphone/input_devices.hpp"

#include <fmt/format.h>

namespace nuvra::audio_v3::microphone {

namespace {

using support::json::Json;

// No default device and a default whose id can't be read both give none; the error text is
// dropped.
std::optional<std::string> default_device_id(platform::AudioHost& host)
{
    auto device = host.default_input_device();
    if (!device)
        return std::nullopt;
    auto id = device->id();
    if (!id)
        return std::nullopt;
    return *id;
}

}

std::expected<AudioInputDevicesSnapshot, std::string> list_input_devices(platform::AudioHost& host)
{
    // Not knowing the default only means no device is marked as such.
    std::optional<std::string> const default_id = default_device_id(host);

    auto devices = host.input_devices();
    if (!devices)
        return std::unexpected(fmt::format("Failed to list input devices: {}", devices.error()));

    AudioInputDevicesSnapshot snapshot;
    for (std::size_t n = 0; n < devices->size(); ++n) {
        auto const& device = *(*devices)[n];
        auto id = device.id();
        if (!id) {
            // The number is the position in the host's list, skipped devices included: if the
            // first of three fails, it is #0 and two entries remain.
            snapshot.skipped_device_errors.push_back(fmt::format("input device #{}: Failed to read device id: {}", n, id.error()));
            continue;
        }
        AudioInputDeviceSnapshot entry { .id = *id, .name = device.name() };
        if (auto config = device.default_input_config()) {
            entry.default_config = AudioInputConfigSnapshot { config->channels, config->sample_rate_hz, std::string(platform::sample_format_name(config->sample_format)) };
        } else {
            // The device stays listed; exactly one of default_config and default_config_error is
            // set.
            entry.default_config_error = config.error();
        }
        auto ranges = device.supported_input_configs();
        if (!ranges) {
            snapshot.skipped_device_errors.push_back(fmt::format("input device #{}: Failed to read supported input configs: {}", n, ranges.error()));
            // Drops the half-filled entry, so when this is the default device no entry is marked
            // default.
            continue;
        }
        for (auto const& range : *ranges)
            entry.supported_configs.push_back({ range.channels, range.min_sample_rate_hz, range.max_sample_rate_hz, std::string(platform::sample_format_name(range.sample_format)) });
        entry.is_default = default_id && *default_id == entry.id;
        snapshot.devices.push_back(std::move(entry));
    }
    return snapshot;
}

std::expected<AudioInputDevicesSnapshot, std::string> audio_v3_audio_input_devices()
{
    auto host = platform::default_host();
    return list_input_devices(*host);
}

std::expected<AudioInputDevicesSnapshot, std::string> recording_audio_input_devices()
{
    return audio_v3_audio_input_devices();
}

}
