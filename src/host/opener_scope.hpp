#pragma once
// Which URLs the opener may hand to the system browser. A scope row is written as a URL
// glob ("https://*.example.com/*"), but it is matched part by part: the scheme exactly,
// the host against the host pattern (where '*' spans host characters only, so never '/',
// '#', '?' or '@'), the port exactly, and the path glob against the path with its query
// and fragment. URLs are read strictly: anything a browser might read differently (user
// info, backslashes, spaces, non-ASCII, dot segments, bad escapes) is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

struct UrlParts {
    std::string scheme;                // lower case
    std::string host;                  // lower case
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string rest;                  // path (at least "/"), then ?query and #fragment as written
};

// Reads an http or https URL. Error: why it is refused.
[[nodiscard]] std::expected<UrlParts, std::string> parse_url(std::string_view url);

struct ScopePattern {
    std::string scheme;
    std::string host; // may hold '*' and '?'
    std::optional<std::uint16_t> port;
    std::string path_glob;
};

// Reads one scope row. Error: why the row is malformed.
[[nodiscard]] std::expected<ScopePattern, std::string> parse_scope_pattern(std::string_view glob);

// '*' any run of characters (slashes included), '?' one character, "[…]" one of the listed
// characters; everything else stands for itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

class OpenerScope {
public:
    OpenerScope() = default;
    OpenerScope(std::vector<ScopePattern> allow, std::vector<ScopePattern> deny);
    [[nodiscard]] static std::expected<OpenerScope, std::string> from_globs(
        std::vector<std::string> const& allow, std::vector<std::string> const& deny);

    // Allowed when a row of the allow list matches and no row of the deny list does.
    [[nodiscard]] bool allows(std::string_view url) const;

private:
    std::vector<ScopePattern> m_allow;
    std::vector<ScopePattern> m_deny;
};

// The opener's refusal of an address: outside its grants, or asked for a named application
// (it opens only in the default browser).
struct OpenUrlRefused {
    std::string url;
    std::optional<std::string> with;
};

// Every refusal's text begins with this (the page tells a refusal from a missing browser by it).
inline constexpr std::string_view kOpenUrlRefusedLead = "Not allowed to open url ";

// "Not allowed to open url {url}{ with {application}}"
[[nodiscard]] std::string wire_text(OpenUrlRefused const& refused);

// The opener's decision for open_url: opens only an allowed URL and only in the default
// browser.
[[nodiscard]] std::expected<void, OpenUrlRefused> check_open_url(
    OpenerScope const& scope, std::string_view url, std::optional<std::string_view> with);

// Page script, injected after the host's bridge script into the top frame of every page:
// a primary-button click without the meta or alt key, not already cancelled by the page,
// on a link to an http:, https:, mailto: or tel: address that has target "_blank" or is
// clicked with control or shift held, is cancelled and sent to plugin:opener|open_url,
// so such links obey the same scope (a refused address opens nothing).
[[nodiscard]] std::string_view link_takeover_script();

}
