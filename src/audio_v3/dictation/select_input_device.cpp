/*
 * Bridges two conventions for a missing device: the platform host answers with a null pointer, the
 * shared selection code expects an empty optional. A small adapter translates each look-up, and
 * select_device decides which one to make.
 */
#include "audio_v3/dictation/select_input_device.hpp"

#include "audio_v3/shared/select_device.hpp"

namespace nuvra::audio_v3::dictation {

namespace {

// The look-ups select_device expects, answered by the platform host.
struct HostLookups {
    using Device = std::unique_ptr<platform::InputDevice>;
    using DeviceId = platform::DeviceId;

    // Borrowed: the adapter is a temporary of one select_device call, which the caller's host
    // outlives.
    platform::AudioHost* host;

    [[nodiscard]] std::expected<DeviceId, std::string> parse_device_id(std::string_view text) const { return host->parse_device_id(text); }
    [[nodiscard]] std::optional<Device> find_input_device(DeviceId const& id) const
    {
        // A null pointer wrapped in an optional would count as a device found.
        if (auto device = host->find(id))
            return device;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<Device> default_input_device() const
    {
        if (auto device = host->default_input_device())
            return device;
        return std::nullopt;
    }
};

}

std::expected<std::unique_ptr<platform::InputDevice>, std::string> select_input_device(
    platform::AudioHost& host, std::optional<std::string_view> device_id)
{
    return shared::select_device(HostLookups { &host }, device_id);
}

}
