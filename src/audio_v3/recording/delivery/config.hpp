#pragma once
// The process-wide delivery configuration: the service's API origin, the desktop version
// and the session token (inside a CredentialLease), installed by the front end and read by
// the delivery worker. Replacing or clearing it revokes the old lease, so every HTTP client
// built from the old one stops at its next lease check.

#include "credential_lease/credential_lease.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace nuvra::audio_v3::recording::delivery {

using support::json::Json;

inline constexpr char const* config_lock_poisoned_text = "Native delivery config lock is poisoned.";

// The `config` argument of audio_v3_delivery_configure.
struct ConfigInput {
    std::string api_base_url;
    std::string session_token;
    std::string desktop_version;
};

// An object with the three keys, or an array of exactly three strings in that order. The
// error is the JSON reader's text for the command layer's "invalid args" message.
[[nodiscard]] std::expected<ConfigInput, std::string> decode_config_input(Json const& value);

struct Config {
    std::string api_base_url; // without trailing "/"
    std::string desktop_version;
    credential_lease::CredentialLease lease;
    std::uint64_t configured_at_epoch_ms { 0 };

    // Runs work under the lease (see CredentialLease::with_active).
    template<typename Work>
    [[nodiscard]] auto with_active(Work&& work) const
    {
        return lease.with_active(std::forward<Work>(work));
    }
};

// The result of the three commands. The token is never part of it.
struct ConfigSnapshot {
    bool configured { false };
    std::optional<std::string> api_base_url;
    std::optional<std::string> desktop_version;
    bool session_token_present { false };
    std::optional<std::uint64_t> configured_at_epoch_ms;

    bool operator==(ConfigSnapshot const&) const = default;
};

// {"configured","api_base_url","desktop_version","session_token_present","configured_at_epoch_ms"}
[[nodiscard]] Json to_json(ConfigSnapshot const& snapshot);

// Managed state: one per process, shared by the command thread and the delivery worker.
// Lock order: this slot's lock, then a lease's lock; never the other way round.
class ConfigManager {
public:
    // Runs fn(std::optional<Config>&) under the slot's lock; a poisoned lock gives
    // config_lock_poisoned_text. fn must not block (no network, no files).
    template<typename Fn>
    [[nodiscard]] auto with_slot(Fn&& fn) -> std::expected<std::invoke_result_t<Fn, std::optional<Config>&>, std::string>
    {
        auto result = m_slot.with(std::forward<Fn>(fn));
        if (!result)
            return std::unexpected(std::string(config_lock_poisoned_text));
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, std::optional<Config>&>>)
            return {};
        else
            return std::move(*result);
    }

    // A copy of the installed configuration (its lease shared, not copied), for the worker
    // to use outside the lock. None when the slot is empty, whatever the lease's state.
    [[nodiscard]] std::expected<std::optional<Config>, std::string> current();

    // Marks the lock broken, as a holder failing mid-change would (tests).
    void poison() { m_slot.poison(); }

private:
    support::Guarded<std::optional<Config>> m_slot;
};

// The three command bodies (audio_v3_delivery_configure, _clear, _status).
[[nodiscard]] std::expected<ConfigSnapshot, std::string> configure(ConfigManager& manager, ConfigInput const& input);
[[nodiscard]] std::expected<ConfigSnapshot, std::string> clear(ConfigManager& manager);
[[nodiscard]] std::expected<ConfigSnapshot, std::string> status(ConfigManager& manager);

}
