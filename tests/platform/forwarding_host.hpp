#pragma once
// An audio host that forwards to a shared one, so that code asking for "the default host"
// gets the test's synthetic host every time while the test keeps pumping it.

#include "platform/synthetic_audio_input.hpp"

#include <memory>

namespace nuvra::platform::testing {

class ForwardingHost final : public AudioHost {
public:
    explicit ForwardingHost(std::shared_ptr<SyntheticHost> inner)
        : m_inner(std::move(inner))
    {
    }
    std::string_view name() const override { return m_inner->name(); }
    std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override { return m_inner->input_devices(); }
    std::unique_ptr<InputDevice> default_input_device() override { return m_inner->default_input_device(); }
    std::unique_ptr<InputDevice> find(DeviceId const& id) override { return m_inner->find(id); }

private:
    std::shared_ptr<SyntheticHost> m_inner;
};

}
