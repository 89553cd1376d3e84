#pragma once
// The process-wide delivery configuration: the service's API origin, the desktop version
// and the session token (inside a CredentialLease), installed by the front end and read by
// the delivery worker. Replacing or clearing it revokes the old lease, so every HTTP client
// built from the old one stops at its next lease check.

#include "credential_lease/credential_lease.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvra::recording_shared {

using support::json::Json;

inline constexpr char const* config_lock_poisoned_text = "Native delivery config lock is poisoned.";

// The texts of one upload path's configuration slot. Both recording paths keep a slot of
// this one shape; only what they say differs.
struct SlotTexts {
    char const* url;           // not an absolute http(s) base
    char const* plain_http;    // plain http to a host that is not loopback
    char const* not_approved;  // an origin outside the approved list
    char const* token;         // a blank session token
    char const* version;       // a blank desktop version
    char const* lock_poisoned; // the slot's lock is poisoned
    char const* log_configured;
};

// The current path's texts.
[[nodiscard]] SlotTexts const& delivery_slot_texts();

// The `config` argument of audio_v3_delivery_configure.
struct ConfigInput {
    std::string api_base_url;
    std::string session_token;
    std::string desktop_version;
};

// An object with the three keys, or an array of exactly three strings in that order.
constexpr auto wire_shape(std::type_identity<ConfigInput>)
{
    using S = ConfigInput;
    using namespace support::wire;
    return shape<S>("ConfigInput", member("api_base_url", &S::api_base_url), member("session_token", &S::session_token),
        member("desktop_version", &S::desktop_version));
}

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

constexpr auto wire_shape(std::type_identity<ConfigSnapshot>)
{
    using S = ConfigSnapshot;
    using namespace support::wire;
    return shape<S>("ConfigSnapshot", member("configured", &S::configured), member("api_base_url", &S::api_base_url),
        member("desktop_version", &S::desktop_version), member("session_token_present", &S::session_token_present),
        member("configured_at_epoch_ms", &S::configured_at_epoch_ms));
}
using support::wire::to_json;

// Managed state: one per process, shared by the command thread and the delivery worker.
// Lock order: this slot's lock, then a lease's lock; never the other way round.
class ConfigManager {
public:
    ConfigManager();
    explicit ConfigManager(SlotTexts const& texts);

    SlotTexts const& texts() const { return *m_texts; }

    // The API origins ("https://host[:port]", compared byte for byte) the token and audio
    // may go to. Set once at start-up from the deployment; a slot without a list (a unit
    // under test) checks only the scheme rules. Builds that trust a test CA also accept a
    // loopback origin, where the local service listens on a port of its own.
    void set_approved_origins(std::vector<std::string> origins);
    [[nodiscard]] std::optional<std::vector<std::string>> approved_origins() const;

    // Runs fn(std::optional<Config>&) under the slot's lock; a poisoned lock gives
    // config_lock_poisoned_text. fn must not block (no network, no files).
    template<typename Fn>
    [[nodiscard]] auto with_slot(Fn&& fn) -> std::expected<std::invoke_result_t<Fn, std::optional<Config>&>, std::string>
    {
        auto result = m_slot.with(std::forward<Fn>(fn));
        if (!result)
            return std::unexpected(std::string(m_texts->lock_poisoned));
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
    SlotTexts const* m_texts;
    mutable std::mutex m_origins_mutex;
    std::optional<std::vector<std::string>> m_approved_origins;
    support::Guarded<std::optional<Config>> m_slot;
};

// The origin of an absolute URL: its scheme, "://" and authority (up to the first "/", "?"
// or "#").
[[nodiscard]] std::string_view url_origin(std::string_view url);

// The three command bodies (audio_v3_delivery_configure, _clear, _status), in the slot's
// own texts.
[[nodiscard]] std::expected<ConfigSnapshot, std::string> configure(ConfigManager& manager, ConfigInput const& input);
[[nodiscard]] std::expected<ConfigSnapshot, std::string> clear(ConfigManager& manager);
[[nodiscard]] std::expected<ConfigSnapshot, std::string> status(ConfigManager& manager);

}
