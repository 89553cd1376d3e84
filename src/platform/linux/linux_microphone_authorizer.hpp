#pragma once
// Linux has no per-application microphone permission: whoever may talk to the audio server
// may record. So the status is "granted" from the start and a request answers at once,
// without a prompt.

#include "platform/microphone_permission.hpp"

namespace nuvra::platform::linux {

class LinuxMicrophoneAuthorizer final : public MicrophoneAuthorizer {
public:
    std::expected<std::int64_t, std::string> status() override { return authorization::granted; }
    std::expected<std::optional<bool>, std::string> request(std::chrono::milliseconds) override { return std::optional<bool> { true }; }
};

}
