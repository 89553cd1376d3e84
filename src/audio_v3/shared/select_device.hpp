#pragma once
// The input device for an optional device id from the front end. Works over any audio
// input host offering the three look-ups below, so the platform layer stays separate.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::audio_v3::shared {

inline constexpr std::string_view kInvalidDeviceIdPrefix = "Selected input device id is invalid or stale: ";
inline constexpr std::string_view kDeviceUnavailable = "Selected input device is unavailable.";
inline constexpr std::string_view kNoDefaultDevice = "No default input device is available.";

// parse_device_id: the library's own parse of its printed ids (error: its own message).
// find_input_device: the input device with that id, if the host has it now.
// default_input_device: the host's default input, if any.
template<typename Host>
concept InputDeviceHost = requires(Host const& host, std::string_view text, typename Host::DeviceId const& id)
{
    typename Host::Device;
    typename Host::DeviceId;
    {
        host.parse_device_id(text)
        } -> std::same_as<std::expected<typename Host::DeviceId, std::string>>;
    {
        host.find_input_device(id)
        } -> std::same_as<std::optional<typename Host::Device>>;
    {
        host.default_input_device()
        } -> std::same_as<std::optional<typename Host::Device>>;
};

// An absent or empty id picks the default device. Errors: "Selected input device id is
// invalid or stale: {e}", "Selected input device is unavailable.", "No default input device
// is available.".
template<InputDeviceHost Host>
[[nodiscard]] std::expected<typename Host::Device, std::string> select_device(Host const& host, std::optional<std::string_view> device_id)
{
    if (device_id && !device_id->empty()) {
        auto id = host.parse_device_id(*device_id);
        if (!id)
            return std::unexpected(std::string(kInvalidDeviceIdPrefix) + id.error());
        auto device = host.find_input_device(*id);
        if (!device)
            return std::unexpected(std::string(kDeviceUnavailable));
        return std::move(*device);
    }
    auto device = host.default_input_device();
    if (!device)
        return std::unexpected(std::string(kNoDefaultDevice));
    return std::move(*device);
}

}
