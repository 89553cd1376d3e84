/*
 * Runs select_device() against an in-memory host and compares the device or the exact error text
 * for each way a choice can end. An id is first parsed, then looked up; without one the host's
 * default is used.
 */
#include "audio_v3/shared/select_device.hpp"

#include <gtest/gtest.h>
#include <map>

namespace nuvra::audio_v3::shared {
namespace {

// Ids look like "dev:<name>"; anything else does not parse.
struct FakeHost {
    using DeviceId = std::string;
    using Device = std::string;
    std::map<std::string, std::string> devices;
    std::optional<std::string> default_device;

    std::expected<DeviceId, std::string> parse_device_id(std::string_view text) const
    {
        if (!text.starts_with("dev:"))
            return std::unexpected(std::string("expected `dev:` prefix"));
        // "dev:usb" becomes "usb", the key used in devices.
        return std::string(text.substr(4));
    }
    // An id can parse and still be missing here, as "dev:unplugged" does, which gives a different
    // error from one that does not parse.
    std::optional<Device> find_input_device(DeviceId const& id) const
    {
        auto it = devices.find(id);
        if (it == devices.end())
            return std::nullopt;
        return it->second;
    }
    std::optional<Device> default_input_device() const { return default_device; }
};

TEST(SelectDevice, Table)
{
    // Keys and device names differ, so a result of "USB mic" shows the lookup took place.
    FakeHost host { { { "usb", "USB mic" }, { "built-in", "Built-in" } }, "Built-in" };
    FakeHost no_default { { { "usb", "USB mic" } }, std::nullopt };
    struct Case {
        FakeHost const* host;
        std::optional<std::string_view> id;
        std::expected<std::string, std::string> expected;
    };
    // An empty id counts as no id. A missing default matters only when no id is given, so
    // no_default still finds "dev:usb".
    Case const cases[] = {
        { &host, std::nullopt, "Built-in" },
        { &host, "", "Built-in" },
        { &host, "dev:usb", "USB mic" },
        { &host, "dev:unplugged", std::unexpected(std::string("Selected input device is unavailable.")) },
        { &host, "not an id", std::unexpected(std::string("Selected input device id is invalid or stale: expected `dev:` prefix")) },
        { &no_default, std::nullopt, std::unexpected(std::string("No default input device is available.")) },
        { &no_default, "dev:usb", "USB mic" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(select_device(*c.host, c.id), c.expected) << (c.id ? std::string(*c.id) : "<none>");
}

}
}
