#pragma once
// The capability grants of plugin commands ("plugin:<namespace>|<command>"): which
// commands page script may call, from which window and which pages, and the scopes some
// of them carry (the opener's URLs). Built once at start-up from the capability and the
// permission manifests, read-only afterwards (any thread may consult it).
// Application commands are not governed by grants.

#include "host/opener_scope.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

using Json = support::json::Json;

struct GrantEntry {
    bool local { true };                // pages the application serves itself
    std::vector<std::string> windows;   // glob patterns over window labels
    std::optional<std::uint32_t> scope; // a command scope number
};

struct ScopeValues {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

// Who is calling.
struct CallContext {
    std::string_view window_label;
    bool local { false }; // the page is on the app origin
};

struct Grant {
    std::optional<std::uint32_t> scope;
};

// "Command {} not allowed by ACL", with the full key.
[[nodiscard]] std::string acl_refusal_text(std::string_view key);

class GrantTable {
public:
    // Resolves `capability` against the manifests (keyed by namespace, e.g. "core:window").
    // Every "{name}" in a scope value is replaced by settings[name]. Error: an unknown
    // namespace or permission, a malformed document, or a placeholder without a setting.
    [[nodiscard]] static std::expected<GrantTable, std::string> resolve(
        Json const& capability, std::map<std::string, Json, std::less<>> const& manifests,
        std::map<std::string, std::string, std::less<>> const& settings);

    // The capability and manifests compiled in from config/capabilities/.
    [[nodiscard]] static std::expected<GrantTable, std::string> builtin(
        std::map<std::string, std::string, std::less<>> const& settings);

    // The grant for a call, or the refusal text.
    [[nodiscard]] std::expected<Grant, std::string> check(std::string_view key, CallContext const& caller) const;

    [[nodiscard]] ScopeValues const* scope(std::uint32_t number) const;
    [[nodiscard]] std::vector<std::string> allowed_keys() const;
    [[nodiscard]] std::map<std::string, std::vector<GrantEntry>, std::less<>> const& allowed() const { return m_allowed; }
    [[nodiscard]] std::map<std::string, std::vector<GrantEntry>, std::less<>> const& denied() const { return m_denied; }
    [[nodiscard]] bool governs_application_commands() const { return false; }

private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_allowed;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_denied;
    std::map<std::uint32_t, ScopeValues> m_scopes;
};

// The opener's scope from its scope values (objects with a `url` glob).
[[nodiscard]] std::expected<OpenerScope, std::string> opener_scope(ScopeValues const& values);

}
