/*
 * Turns the system's numeric authorization status, or the user's answer to a prompt, into the
 * snapshot sent to the page. Both routes end in snapshot_of, which derives the two flags from the
 * status text. A request reads the status first and prompts only if the question is still open.
 */
#include "audio_v3/microphone/microphone_permission.hpp"

#include "support/try.hpp"

namespace nuvra::audio_v3::microphone {

namespace {

// Deriving both flags here keeps them in step with the text: "not_determined" gives granted false
// and can_prompt true, "denied" gives false for both. The comparisons must come before the move
// empties the parameter.
MicrophonePermissionSnapshot snapshot_of(std::string status)
{
    MicrophonePermissionSnapshot snapshot;
    snapshot.granted = status == "granted";
    snapshot.can_prompt = status == "not_determined";
    snapshot.status = std::move(status);
    return snapshot;
}

}

MicrophonePermissionSnapshot permission_snapshot(std::int64_t system_status)
{
    namespace authorization = platform::authorization;
    switch (system_status) {
    case authorization::not_determined: return snapshot_of("not_determined");
    case authorization::restricted: return snapshot_of("restricted");
    case authorization::denied: return snapshot_of("denied");
    case authorization::granted: return snapshot_of("granted");
    // An unlisted value is neither granted nor promptable, so permission_request returns it
    // without prompting.
    default: return snapshot_of("unknown");
    }
}

std::expected<MicrophonePermissionSnapshot, std::string> permission_status(platform::MicrophoneAuthorizer& authorizer)
{
    auto status = NUVRA_TRY_VALUE(authorizer.status());
    return permission_snapshot(status);
}

std::expected<MicrophonePermissionSnapshot, std::string> permission_request(platform::MicrophoneAuthorizer& authorizer, std::chrono::milliseconds timeout)
{
    // A failed status read leaves here too, with its own error and no prompt.
    auto current = permission_status(authorizer);
    if (!current || current->status != "not_determined")
        return current;
    // Two layers: the macro passes on a failed request, while an empty optional inside a
    // successful one means the wait ran out.
    auto answer = NUVRA_TRY_VALUE(authorizer.request(timeout));
    if (!answer.has_value())
        return std::unexpected("macOS microphone permission prompt did not answer before timeout.");
    // The answer itself decides the status; the system is not asked again.
    return snapshot_of(*answer ? "granted" : "denied");
}

std::expected<MicrophonePermissionSnapshot, std::string> audio_v3_microphone_permission_status()
{
    return permission_status(*platform::default_microphone_authorizer());
}

std::expected<MicrophonePermissionSnapshot, std::string> recording_microphone_permission_status()
{
    return audio_v3_microphone_permission_status();
}

std::expected<MicrophonePermissionSnapshot, std::string> audio_v3_microphone_permission_request()
{
    return permission_request(*platform::default_microphone_authorizer());
}

std::expected<MicrophonePermissionSnapshot, std::string> recording_microphone_permission_request()
{
    return audio_v3_microphone_permission_request();
}

}
