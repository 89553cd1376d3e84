#pragma once
// The "session-store" command namespace: session_credentials_store {apiOrigin, token?}
// and session_credentials_load {apiOrigin}. Both run their keyring work on the blocking
// pool and answer from there; errors are {"code", "message"} objects.

#include "host/event.hpp"
#include "host/host_command.hpp"
#include "host/plugin.hpp"
#include "platform/keyring.hpp"
#include "session_credentials/approved_origins.hpp"
#include "session_credentials/session_store.hpp"

#include <expected>
#include <memory>
#include <string>

namespace nuvra::session_credentials {

inline constexpr std::string_view kNamespace = "session-store";
// Emitted with {"waiting": true} when a keyring call starts waiting on the desktop's unlock
// prompt and {"waiting": false} when that wait ends.
struct UnlockWait {
    bool waiting { false };
};

constexpr auto wire_shape(std::type_identity<UnlockWait>)
{
    using S = UnlockWait;
    using namespace support::wire;
    return shape<S>("KeyringUnlockWait", member("waiting", &S::waiting));
}

using UnlockWaitEvent = host::Event<"session-store:unlock-wait", UnlockWait>;
inline constexpr std::string_view kUnlockWaitEvent = UnlockWaitEvent::kName;

struct Options {
    ApprovedOrigins approved_origins;
    // nullptr: the platform's keyring.
    std::shared_ptr<platform::Keyring> keyring;
    // nullptr: the process-wide lock.
    std::shared_ptr<AccessLock> lock;
};

// The namespace's commands as its table declares them, for the page's map.
[[nodiscard]] std::span<host::HostCommandDecl const> command_declarations();

[[nodiscard]] std::expected<host::Plugin, std::string> init(Options options);

}
