#include "audio_v3/microphone/input_devices.hpp"

#include <fmt/format.h>

namespace nuvra::audio_v3::microphone {

namespace {

using support::json::Json;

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

Json to_json(AudioInputConfigSnapshot const& config)
{
    Json out = Json::object();
    out["channels"] = config.channels;
    out["sample_rate_hz"] = config.sample_rate_hz;
    out["sample_format"] = config.sample_format;
    return out;
}

Json to_json(AudioInputConfigRangeSnapshot const& range)
{
    Json out = Json::object();
    out["channels"] = range.channels;
    out["min_sample_rate_hz"] = range.min_sample_rate_hz;
    out["max_sample_rate_hz"] = range.max_sample_rate_hz;
    out["sample_format"] = range.sample_format;
    return out;
}

Json to_json(AudioInputDeviceSnapshot const& device)
{
    Json out = Json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    out["is_default"] = device.is_default;
    out["default_config"] = device.default_config ? to_json(*device.default_config) : Json(nullptr);
    out["default_config_error"] = device.default_config_error ? Json(*device.default_config_error) : Json(nullptr);
    Json ranges = Json::array();
    for (auto const& range : device.supported_configs)
        ranges.push_back(to_json(range));
    out["supported_configs"] = std::move(ranges);
    return out;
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
            snapshot.skipped_device_errors.push_back(fmt::format("input device #{}: Failed to read device id: {}", n, id.error()));
            continue;
        }
        AudioInputDeviceSnapshot entry { .id = *id, .name = device.name() };
        if (auto config = device.default_input_config()) {
            entry.default_config = AudioInputConfigSnapshot { config->channels, config->sample_rate_hz, std::string(platform::sample_format_name(config->sample_format)) };
        } else {
            entry.default_config_error = config.error();
        }
        auto ranges = device.supported_input_configs();
        if (!ranges) {
            snapshot.skipped_device_errors.push_back(fmt::format("input device #{}: Failed to read supported input configs: {}", n, ranges.error()));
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

support::json::Json to_json(AudioInputDevicesSnapshot const& snapshot)
{
    Json out = Json::object();
    out["supported"] = snapshot.supported;
    out["platform"] = snapshot.platform;
    Json devices = Json::array();
    for (auto const& device : snapshot.devices)
        devices.push_back(to_json(device));
    out["devices"] = std::move(devices);
    Json skipped = Json::array();
    for (auto const& error : snapshot.skipped_device_errors)
        skipped.push_back(error);
    out["skipped_device_errors"] = std::move(skipped);
    return out;
}

}
