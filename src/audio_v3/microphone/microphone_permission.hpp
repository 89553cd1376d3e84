#pragma once
// Whether the operating system lets the application record, and asking it to. On Linux
// the answer is "granted" at once (platform/microphone_permission.hpp).
//
// Commands (no arguments, the snapshot's JSON as result, a bare error text), each pair
// sharing one body: audio_v3_microphone_permission_status and
// recording_microphone_permission_status; audio_v3_microphone_permission_request and
// recording_microphone_permission_request. A request may wait for the user up to 300 s on
// a system that prompts, so it belongs on a blocking thread, not the command thread.

#include "platform/name.hpp"
#include "platform/microphone_permission.hpp"
#include "support/wire.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace nuvra::audio_v3::microphone {

struct MicrophonePermissionSnapshot {
    bool supported { true };
    std::string platform { platform::kPlatformName };
    std::string status; // "not_determined", "restricted", "denied", "granted" or "unknown"
    bool granted { false };
    bool can_prompt { false };

    friend bool operator==(MicrophonePermissionSnapshot const&, MicrophonePermissionSnapshot const&) = default;
};

constexpr auto wire_shape(std::type_identity<MicrophonePermissionSnapshot>)
{
    using S = MicrophonePermissionSnapshot;
    using namespace support::wire;
    return shape<S>("MicrophonePermissionSnapshot", member("supported", &S::supported), member("platform", &S::platform),
        member("status", &S::status), member("granted", &S::granted), member("can_prompt", &S::can_prompt));
}
using support::wire::to_json;

inline constexpr std::chrono::seconds permission_prompt_timeout { 300 };

// The snapshot of a system status value (0 to 3; anything else is "unknown").
[[nodiscard]] MicrophonePermissionSnapshot permission_snapshot(std::int64_t system_status);

[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> permission_status(platform::MicrophoneAuthorizer& authorizer);
// Prompts only when the status is "not_determined"; every other status is answered as it
// is. No answer within the timeout: "macOS microphone permission prompt did not answer
// before timeout.".
[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> permission_request(
    platform::MicrophoneAuthorizer& authorizer, std::chrono::milliseconds timeout = permission_prompt_timeout);

// The command bodies, on the platform's authorizer.
[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> audio_v3_microphone_permission_status();
[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> recording_microphone_permission_status();
[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> audio_v3_microphone_permission_request();
[[nodiscard]] std::expected<MicrophonePermissionSnapshot, std::string> recording_microphone_permission_request();

}
