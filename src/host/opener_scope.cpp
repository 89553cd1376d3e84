/*
 * Decides which web addresses may be opened by cutting the address and each granted row into
 * scheme, host, port and rest, then comparing part with part. from_globs turns rows into patterns
 * through parse_scope_pattern; allows reads an address with parse_url and tries the deny patterns
 * before the allow ones, and check_open_url wraps a no as a refusal that wire_text can phrase.
 * Both parsers lower-case scheme and host and share read_port, so a row and an address come out in
 * comparable form. link_takeover_script is the page's side, sending link clicks to the open_url
 * command.
 */
#include "host/opener_scope.hpp"

#include "support/try.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace nuvra::host {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes A to Z only, so the result does not depend on the locale.
std::string lowered(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// RFC 3986 pchar without the percent escape, which is checked separately.
bool is_pchar(char c)
{
    if (is_alpha(c) || is_digit(c))
        return true;
    // '/', '?', '#' and '%' are left out because check_rest has its own rule for each.
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "https")
        return 443;
    if (scheme == "http")
        return 80;
    return std::nullopt;
}

std::expected<std::optional<std::uint16_t>, std::string> read_port(std::string_view text, std::string_view scheme)
{
    // A colon with nothing after it is refused too. Five digits reach 99999 at most, so the
    // conversion below cannot overflow and its status needs no check.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit))
        return std::unexpected(std::string("invalid port"));
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value == 0 || value > 65535)
        return std::unexpected(std::string("invalid port"));
    auto port = static_cast<std::uint16_t>(value);
    if (default_port(scheme) == port)
        return std::optional<std::uint16_t> {};
    return std::optional<std::uint16_t> { port };
}

// A DNS name of letters, digits and inner hyphens, or a dotted IPv4 address.
bool is_valid_host(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t start = 0;
    // The bound includes the end so that a trailing dot is seen: "a.example." leaves an empty last
    // label and is refused.
    while (start <= host.size()) {
        auto end = host.find('.', start);
        auto label = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        // Capitals fail here, so the caller must lower-case the host first.
        if (!std::ranges::all_of(label, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }))
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Path, query and fragment: pchars, '/', '?' (after the path) and well-formed escapes;
// "." and ".." segments, written plainly or escaped, are refused.
std::expected<void, std::string> check_rest(std::string_view rest)
{
    // A '?' or '#' ends the path, and dot segments are looked for only before it; the query may
    // hold "..".
    auto path_end = rest.find_first_of("?#");
    auto path = rest.substr(0, path_end);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            // "%4" at the end is refused; "%41" passes and is stepped over whole.
            if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2]))
                return std::unexpected(std::string("invalid percent escape"));
            i += 2;
            continue;
        }
        bool in_path = i < path.size();
        if (c == '/' || is_pchar(c) || (!in_path && (c == '?' || c == '#')))
            continue;
        return std::unexpected(fmt::format("character 0x{:02X} not allowed", static_cast<unsigned char>(c)));
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        auto segment = lowered(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Works on a lower-cased copy: in "/a/%2E%2e/b" the middle segment becomes "%2e%2e", then
        // "..", and is refused. Each replacement shortens the copy, so the loop ends.
        for (std::size_t at; (at = segment.find("%2e")) != std::string::npos;)
            segment.replace(at, 3, ".");
        if (segment == "." || segment == "..")
            return std::unexpected(std::string("dot segment in path"));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return {};
}

bool host_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-'; }

// The host pattern: '*' spans host characters only, '?' is one of them.
bool host_match(std::string_view pattern, std::string_view host)
{
    if (pattern.empty())
        return host.empty();
    // Tries the rest of the pattern after zero, one, two and more host characters. '*' crosses
    // dots, so "*.example.com" matches "a.b.example.com", but not "example.com", which lacks the
    // dot before the name.
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= host.size(); ++skip) {
            if (host_match(pattern.substr(1), host.substr(skip)))
                return true;
            // The star may not swallow this character, so longer runs are pointless.
            if (skip < host.size() && !host_char(host[skip]))
                return false;
        }
        return false;
    }
    if (host.empty())
        return false;
    if (pattern.front() == '?' ? host_char(host.front()) : pattern.front() == host.front())
        return host_match(pattern.substr(1), host.substr(1));
    return false;
}

bool pattern_matches(ScopePattern const& pattern, UrlParts const& url)
{
    // The ports are optionals: none equals only none, so a row without a port does not cover an
    // address on 8443.
    return pattern.scheme == url.scheme && host_match(pattern.host, url.host) && pattern.port == url.port
        && glob_match(pattern.path_glob, url.rest);
}

}

std::expected<UrlParts, std::string> parse_url(std::string_view url)
{
    if (url.empty())
        return std::unexpected(std::string("empty URL"));
    // Runs before any splitting, so the steps below see printable ASCII without spaces or
    // backslashes.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\')
            return std::unexpected(fmt::format("character 0x{:02X} not allowed", static_cast<unsigned char>(c)));

    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url.front()))
        return std::unexpected(std::string("no scheme"));
    UrlParts parts;
    parts.scheme = lowered(url.substr(0, colon));
    // Compared after lower-casing, so "HTTPS:" is accepted.
    if (parts.scheme != "http" && parts.scheme != "https")
        return std::unexpected(fmt::format("scheme {} not opened", parts.scheme));
    auto after = url.substr(colon + 1);
    if (!after.starts_with("//"))
        return std::unexpected(std::string("no authority"));
    after.remove_prefix(2);

    auto authority_end = after.find_first_of("/?#");
    auto authority = after.substr(0, authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("user info not allowed"));
    // Rules out bracketed IPv6 addresses and percent-escaped host names.
    if (authority.find_first_of("[]%") != std::string_view::npos)
        return std::unexpected(std::string("host form not allowed"));
    auto port_colon = authority.find(':');
    parts.host = lowered(authority.substr(0, port_colon));
    if (!is_valid_host(parts.host))
        return std::unexpected(std::string("invalid host"));
    if (port_colon != std::string_view::npos) {
        auto port = NUVRA_TRY_VALUE(read_port(authority.substr(port_colon + 1), parts.scheme));
        parts.port = port;
    }

    // Empty when nothing follows the authority, which check_rest accepts.
    auto rest = authority_end == std::string_view::npos ? std::string_view {} : after.substr(authority_end);
    NUVRA_TRY(check_rest(rest));
    parts.rest = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    return parts;
}

std::expected<ScopePattern, std::string> parse_scope_pattern(std::string_view glob)
{
    auto separator = glob.find("://");
    if (separator == std::string_view::npos)
        return std::unexpected(fmt::format("scope row {} has no scheme", glob));
    ScopePattern pattern;
    pattern.scheme = lowered(glob.substr(0, separator));
    auto after = glob.substr(separator + 3);
    // Only a slash ends the authority here, because '?' in a row's host is a wildcard and not the
    // start of a query.
    auto slash = after.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(fmt::format("scope row {} has no path", glob));
    auto authority = after.substr(0, slash);
    auto port_colon = authority.find(':');
    pattern.host = lowered(authority.substr(0, port_colon));
    // Checks characters only, since wildcards keep a pattern from being judged as labels.
    if (pattern.host.empty() || !std::ranges::all_of(pattern.host, [](char c) { return host_char(c) || c == '*' || c == '?'; }))
        return std::unexpected(fmt::format("scope row {} has an invalid host", glob));
    if (port_colon != std::string_view::npos) {
        auto port = read_port(authority.substr(port_colon + 1), pattern.scheme);
        if (!port)
            return std::unexpected(fmt::format("scope row {} has an invalid port", glob));
        pattern.port = *port;
    }
    // Keeps its slash and its case. It is matched against path, query and fragment together, so
    // "/docs" does not cover "/docs?x=1", while "/docs*" does.
    pattern.path_glob = std::string(after.substr(slash));
    return pattern;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one backtrack point for the last '*'.
    std::size_t p = 0;
    std::size_t t = 0;
    // Where the last '*' stands, and below it the first text position that the star has not taken.
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    // Compares one pattern element with one character and moves the index past the element. The
    // index must be inside the pattern.
    auto one = [&](std::size_t& pi, char c) -> std::optional<bool> {
        if (pattern[pi] == '?') {
            ++pi;
            return true;
        }
        if (pattern[pi] == '[') {
            // The set is a plain list: "[a-z]" matches 'a', '-' and 'z' only. A '[' that is never
            // closed stands for itself.
            auto close = pattern.find(']', pi + 1);
            if (close != std::string_view::npos) {
                auto set = pattern.substr(pi + 1, close - pi - 1);
                pi = close + 1;
                return set.find(c) != std::string_view::npos;
            }
        }
        bool same = pattern[pi] == c;
        ++pi;
        return same;
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing. Going back only to the latest star is enough, because
            // an earlier one could gain nothing by taking more.
            star = p++;
            star_text = t;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t next = p;
            if (*one(next, text[t])) {
                p = next;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos)
            return false;
        // The star takes one more character and matching resumes after it. With "/a*b" and
        // "/axbyb", 'b' first fits at 3, fails to reach the end, and fits again at 5.
        p = star + 1;
        t = ++star_text;
    }
    // Stars left over match the empty end, so "/a*" accepts "/a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

OpenerScope::OpenerScope(std::vector<ScopePattern> allow, std::vector<ScopePattern> deny)
    : m_allow(std::move(allow))
    , m_deny(std::move(deny))
{
}

std::expected<OpenerScope, std::string> OpenerScope::from_globs(
    std::vector<std::string> const& allow, std::vector<std::string> const& deny)
{
    std::vector<ScopePattern> allowed;
    std::vector<ScopePattern> denied;
    for (auto const& glob : allow) {
        auto pattern = NUVRA_TRY_VALUE(parse_scope_pattern(glob));
        allowed.push_back(std::move(pattern));
    }
    for (auto const& glob : deny) {
        auto pattern = NUVRA_TRY_VALUE(parse_scope_pattern(glob));
        denied.push_back(std::move(pattern));
    }
    return OpenerScope(std::move(allowed), std::move(denied));
}

bool OpenerScope::allows(std::string_view url) const
{
    // An address that cannot be read is refused before any row is tried.
    auto parts = parse_url(url);
    if (!parts)
        return false;
    auto matches = [&](ScopePattern const& pattern) { return pattern_matches(pattern, *parts); };
    // A deny row wins over any allow row. With both lists empty, as in a default scope, everything
    // is refused.
    if (std::ranges::any_of(m_deny, matches))
        return false;
    return std::ranges::any_of(m_allow, matches);
}

std::string wire_text(OpenUrlRefused const& refused)
{
    return fmt::format("{}{}{}", kOpenUrlRefusedLead, refused.url, refused.with ? fmt::format(" with {}", *refused.with) : "");
}

std::expected<void, OpenUrlRefused> check_open_url(OpenerScope const& scope, std::string_view url, std::optional<std::string_view> with)
{
    // Naming an application is refused even for an allowed address. The refusal copies both texts,
    // so it may outlive the caller's views.
    if (with || !scope.allows(url))
        return std::unexpected(OpenUrlRefused { std::string(url), with ? std::optional<std::string>(*with) : std::nullopt });
    return {};
}

std::string_view link_takeover_script()
{
    // The view points at a literal and stays valid for the whole run. The script does nothing
    // without the host bridge, so it must run after it. closest() finds the link when the click
    // lands on an element inside it, and relative addresses are made absolute before they are
    // sent. A rejected call is swallowed, so the page gets no error.
    return R"js((() => {
  const host = window.__NUVRA_HOST__;
  if (!host || typeof host.invoke !== "function") return;
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  // Bubbling on the document: the page's own handlers have run and may have cancelled.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target;
    const link = start && typeof start.closest === "function" ? start.closest("a[href], area[href]") : null;
    if (!link || typeof link.href !== "string") return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    const blank = String(link.target || "").toLowerCase() === "_blank";
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    Promise.resolve(host.invoke("plugin:opener|open_url", { url: url.href })).catch(() => {});
  });
})();
)js";
}

}
