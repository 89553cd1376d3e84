/*
 * Gives the legacy path its own configuration slot on top of the shared ConfigManager, which gets
 * this path's texts on construction. The free functions hand configure, clear and status to the
 * shared code, while current_active adds a read that also demands an active lease.
 */
#include "legacy_recording/sync_config.hpp"

#include "support/try.hpp"

namespace nuvra::legacy_recording {

namespace {

// The texts are matched by position, so their order must follow the members of SlotTexts.
constexpr recording_shared::SlotTexts kSyncTexts {
    "Native recording sync requires an absolute HTTP(S) API base URL.",
    "Native recording sync requires an HTTPS API base URL; plain HTTP is allowed only for loopback hosts.",
    "Native recording sync API origin is not approved.",
    "Native recording sync requires a non-empty session token.",
    "Native recording sync requires the desktop app version.",
    sync_config_poisoned_text,
    "native recording sync configured",
};

}

NativeRecordingSyncConfigManager::NativeRecordingSyncConfigManager()
    : ConfigManager(kSyncTexts)
{
}

std::expected<SyncConfig, std::string> NativeRecordingSyncConfigManager::current_active()
{
    auto held = NUVRA_TRY_VALUE(with_slot([](std::optional<SyncConfig>& slot) -> std::optional<SyncConfig> {
        // An empty slot and an ended lease look the same to the caller. A lock error has its own
        // message, passed on before the check below.
        if (!slot || !slot->lease.is_active())
            return std::nullopt;
        return slot;
    }));
    if (!held)
        return std::unexpected(std::string(sync_not_configured_text));
    return std::move(*held);
}

std::expected<SyncConfigSnapshot, std::string> recording_native_sync_configure(
    NativeRecordingSyncConfigManager& manager, SyncConfigInput const& input)
{
    return recording_shared::configure(manager, input);
}

std::expected<SyncConfigSnapshot, std::string> recording_native_sync_clear(NativeRecordingSyncConfigManager& manager)
{
    return recording_shared::clear(manager);
}

std::expected<SyncConfigSnapshot, std::string> recording_native_sync_status(NativeRecordingSyncConfigManager& manager)
{
    return recording_shared::status(manager);
}

}
