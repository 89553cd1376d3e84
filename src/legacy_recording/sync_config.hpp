#pragma once
// Managed state of the legacy recording path: its upload configuration (the API origin,
// the desktop version and the session token inside a CredentialLease), installed by the
// page when a native recording starts and cleared when the token changes or the user signs
// out. It is the same slot as the current path's, with this path's own texts; the two
// slots are independent (configuring, clearing or revoking one never touches the other).

#include "recording_shared/service_config.hpp"

#include <expected>
#include <string>

namespace nuvra::legacy_recording {

using SyncConfig = recording_shared::Config;
using SyncConfigInput = recording_shared::ConfigInput;
using SyncConfigSnapshot = recording_shared::ConfigSnapshot;

// recording_native_sync_configure's `config`: the same three members under this path's name.
struct NativeRecordingSyncConfigInput : recording_shared::ConfigInput { };

constexpr auto wire_shape(std::type_identity<NativeRecordingSyncConfigInput>)
{
    using S = NativeRecordingSyncConfigInput;
    using namespace support::wire;
    return shape<S>("NativeRecordingSyncConfigInput", member("api_base_url", &S::api_base_url),
        member("session_token", &S::session_token), member("desktop_version", &S::desktop_version));
}

inline constexpr char const* sync_config_poisoned_text = "Native recording sync config lock is poisoned.";
inline constexpr char const* sync_not_configured_text = "Native recording sync is not configured.";

class NativeRecordingSyncConfigManager : public recording_shared::ConfigManager {
public:
    NativeRecordingSyncConfigManager();

    // A copy of the held configuration while its lease is active (the lease shared, not
    // copied); otherwise sync_not_configured_text, or the lock's message.
    [[nodiscard]] std::expected<SyncConfig, std::string> current_active();
};

// recording_native_sync_configure, _clear, _status.
[[nodiscard]] std::expected<SyncConfigSnapshot, std::string> recording_native_sync_configure(
    NativeRecordingSyncConfigManager& manager, SyncConfigInput const& input);
[[nodiscard]] std::expected<SyncConfigSnapshot, std::string> recording_native_sync_clear(NativeRecordingSyncConfigManager& manager);
[[nodiscard]] std::expected<SyncConfigSnapshot, std::string> recording_native_sync_status(NativeRecordingSyncConfigManager& manager);

}
