#include "host/app_config.hpp"

#include "support/json.hpp"
#include "support/try.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace nuvra::host {

namespace json = support::json;

std::string AppConfig::app_origin() const { return fmt::format("{}://{}", app_scheme, app_host); }

std::string AppConfig::csp_text(std::span<std::string_view const> extra_script_sources) const
{
    std::string text;
    for (auto const& directive : csp) {
        if (!text.empty())
            text += "; ";
        text += directive.name;
        for (auto const& source : directive.sources) {
            text += ' ';
            text += source;
        }
        if (directive.name == "script-src") {
            for (auto source : extra_script_sources) {
                text += ' ';
                text += source;
            }
        }
    }
    return text;
}

namespace {

struct Url {
    std::string scheme;
    std::string authority;
    std::string path;
};

bool has_control_or_space(std::string_view text)
{
    return std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// scheme "://" authority [path] — enough to tell a usable absolute URL from a broken one.
std::optional<Url> parse_url(std::string_view text)
{
    if (has_control_or_space(text))
        return std::nullopt;
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    auto scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
        return std::nullopt;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    auto rest = text.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string lowered(scheme);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string path(end == std::string_view::npos ? std::string_view {} : rest.substr(end));
    return Url { lowered, std::string(authority), path };
}

bool is_semver(std::string_view version)
{
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        auto dot = version.find('.', at);
        auto part = version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (part.empty() || part.size() > 9 || !std::ranges::all_of(part, [](unsigned char c) { return std::isdigit(c); }))
            return false;
        if (part.size() > 1 && part[0] == '0')
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        at = dot + 1;
    }
    return parts == 3;
}

bool is_reverse_domain(std::string_view id)
{
    if (id.empty() || id.front() == '.' || id.back() == '.' || id.find("..") != std::string_view::npos || id.find('.') == std::string_view::npos)
        return false;
    return std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    auto padding = static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A minisign public-key file, base64-encoded whole: an untrusted comment line, then
// base64("Ed" + 8-byte key id + 32-byte Ed25519 key).
std::optional<std::string> minisign_key_problem(std::string_view pubkey)
{
    if (pubkey.size() != 152)
        return "updater pubkey is not 152 base64 characters";
    auto file = base64_decode(pubkey);
    if (!file)
        return "updater pubkey is not base64";
    std::vector<std::string> lines;
    std::istringstream stream(*file);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return "updater pubkey does not decode to a minisign public-key file";
    auto key = base64_decode(lines[1]);
    if (!key || key->size() != 42 || !key->starts_with("Ed"))
        return "updater pubkey holds no Ed25519 minisign key";
    return std::nullopt;
}

bool is_loopback_authority(std::string_view authority)
{
    std::string_view host = authority;
    if (authority.starts_with('['))
        host = authority.substr(0, authority.find(']') + 1);
    else if (auto colon = authority.rfind(':'); colon != std::string_view::npos)
        host = authority.substr(0, colon);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}

std::expected<void, std::string> validate_app_config(AppConfig const& c)
{
    auto fail = [](std::string message) { return std::unexpected(fmt::format("invalid application configuration: {}", message)); };
    if (c.product_name.empty())
        return fail("productName is missing");
    if (!is_semver(c.version))
        return fail(fmt::format("version \"{}\" is not MAJOR.MINOR.PATCH", c.version));
    if (!is_reverse_domain(c.identifier))
        return fail(fmt::format("identifier \"{}\" is not a reverse domain name", c.identifier));
    if (auto dev = parse_url(c.dev_url); !dev || (dev->scheme != "http" && dev->scheme != "https"))
        return fail(fmt::format("devUrl \"{}\" is not an http(s) URL", c.dev_url));
    if (c.app_scheme.empty() || c.app_host.empty() || !parse_url(c.app_origin()))
        return fail(fmt::format("app origin \"{}\" is not an origin", c.app_origin()));

    auto const& w = c.window;
    if (w.title.empty())
        return fail("window title is missing");
    if (w.width <= 0 || w.height <= 0 || w.min_width <= 0 || w.min_height <= 0)
        return fail("window sizes must be positive");
    if (w.min_width > w.width || w.min_height > w.height)
        return fail(fmt::format("window minimum {}x{} exceeds its size {}x{}", w.min_width, w.min_height, w.width, w.height));

    if (std::ranges::none_of(c.csp, [](auto const& d) { return d.name == "script-src"; }))
        return fail("the content security policy has no script-src");
    for (auto const& d : c.csp) {
        if (d.name.empty() || !std::ranges::all_of(d.name, [](unsigned char ch) { return (ch >= 'a' && ch <= 'z') || ch == '-'; }))
            return fail(fmt::format("\"{}\" is not a policy directive", d.name));
        for (auto const& s : d.sources) {
            if (s.empty() || has_control_or_space(s) || s.find_first_of(";,") != std::string::npos)
                return fail(fmt::format("source \"{}\" of {} is malformed", s, d.name));
        }
    }

    if (c.updater.endpoints.size() != 1)
        return fail("the updater needs exactly one endpoint");
    auto const& endpoint = c.updater.endpoints.front();
    auto url = parse_url(endpoint);
    if (!url || url->scheme != "https")
        return fail(fmt::format("updater endpoint \"{}\" is not an https URL", endpoint));
    if (endpoint.find_first_of("{}$") != std::string::npos)
        return fail(fmt::format("updater endpoint \"{}\" holds a placeholder", endpoint));
    if (!url->path.ends_with("/latest.json"))
        return fail(fmt::format("updater endpoint \"{}\" does not end in /latest.json", endpoint));
    if (auto problem = minisign_key_problem(c.updater.pubkey))
        return fail(*problem);

    for (auto const& origin : c.deployment.approved_api_origins) {
        auto u = parse_url(origin);
        if (!u || !u->path.empty())
            return fail(fmt::format("approved API origin \"{}\" is not an origin", origin));
        if (u->scheme != "https" && !(u->scheme == "http" && is_loopback_authority(u->authority)))
            return fail(fmt::format("approved API origin \"{}\" is not https", origin));
    }
    return {};
}

namespace {

using Override = std::expected<void, std::string>;

Override read_text(json::Json const& object, std::string_view key, std::string& into)
{
    if (!object.contains(key))
        return {};
    auto value = NUVRA_TRY_VALUE(json::read_string(object, key));
    into = value;
    return {};
}

Override read_int(json::Json const& object, std::string_view key, int& into)
{
    if (!object.contains(key))
        return {};
    auto value = NUVRA_TRY_VALUE(json::read_i64(object, key));
    if (value < -1'000'000 || value > 1'000'000)
        return std::unexpected(fmt::format("{} is out of range", key));
    into = static_cast<int>(value);
    return {};
}

Override read_texts(json::Json const& value, std::string_view key, std::vector<std::string>& into)
{
    if (!value.is_array())
        return std::unexpected(fmt::format("{} must be a list of strings", key));
    std::vector<std::string> list;
    for (auto const& item : value) {
        if (!item.is_string())
            return std::unexpected(fmt::format("{} must be a list of strings", key));
        list.push_back(item.get<std::string>());
    }
    into = std::move(list);
    return {};
}

Override only_keys(json::Json const& object, std::string_view where, std::initializer_list<std::string_view> allowed)
{
    if (!object.is_object())
        return std::unexpected(fmt::format("{} must be an object", where));
    for (auto const& [key, _] : object.items()) {
        if (std::ranges::find(allowed, key) == allowed.end())
            return std::unexpected(fmt::format("unknown key \"{}\" in {}", key, where));
    }
    return {};
}

}

std::expected<void, std::string> apply_config_override(AppConfig& c, std::string_view json_text)
{
    auto parsed = NUVRA_TRY_VALUE(json::parse(json_text));
    auto const& o = parsed;
    NUVRA_TRY(only_keys(o, "the override", { "product_name", "version", "identifier", "dev_url", "window", "updater", "csp", "deployment" }));
    NUVRA_TRY(read_text(o, "product_name", c.product_name));
    NUVRA_TRY(read_text(o, "version", c.version));
    NUVRA_TRY(read_text(o, "identifier", c.identifier));
    NUVRA_TRY(read_text(o, "dev_url", c.dev_url));
    if (o.contains("window")) {
        auto const& w = o["window"];
        NUVRA_TRY(only_keys(w, "window", { "title", "width", "height", "min_width", "min_height" }));
        NUVRA_TRY(read_text(w, "title", c.window.title));
        NUVRA_TRY(read_int(w, "width", c.window.width));
        NUVRA_TRY(read_int(w, "height", c.window.height));
        NUVRA_TRY(read_int(w, "min_width", c.window.min_width));
        NUVRA_TRY(read_int(w, "min_height", c.window.min_height));
    }
    if (o.contains("updater")) {
        auto const& u = o["updater"];
        NUVRA_TRY(only_keys(u, "updater", { "endpoints", "pubkey" }));
        if (u.contains("endpoints"))
            NUVRA_TRY(read_texts(u["endpoints"], "updater.endpoints", c.updater.endpoints));
        NUVRA_TRY(read_text(u, "pubkey", c.updater.pubkey));
    }
    if (o.contains("csp")) {
        auto const& csp = o["csp"];
        if (!csp.is_object())
            return std::unexpected("csp must be an object");
        for (auto const& [name, sources] : csp.items()) {
            auto at = std::ranges::find(c.csp, name, &CspDirective::name);
            if (at == c.csp.end())
                at = c.csp.insert(c.csp.end(), CspDirective { name, {} });
            NUVRA_TRY(read_texts(sources, fmt::format("csp.{}", name), at->sources));
        }
    }
    if (o.contains("deployment")) {
        auto const& d = o["deployment"];
        NUVRA_TRY(only_keys(d, "deployment", { "api_origin", "approved_api_origins", "web_domain", "google_client_id" }));
        NUVRA_TRY(read_text(d, "api_origin", c.deployment.api_origin));
        if (d.contains("approved_api_origins"))
            NUVRA_TRY(read_texts(d["approved_api_origins"], "deployment.approved_api_origins", c.deployment.approved_api_origins));
        NUVRA_TRY(read_text(d, "web_domain", c.deployment.web_domain));
        NUVRA_TRY(read_text(d, "google_client_id", c.deployment.google_client_id));
    }
    return {};
}

std::expected<AppConfig, std::string> load_app_config()
{
    auto config = compiled_app_config();
#ifdef NUVRA_TEST_HOOKS
    if (char const* path = std::getenv("NUVRA_TEST_CONFIG_OVERRIDE"); path && *path) {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return std::unexpected(fmt::format("invalid application configuration: cannot read the override {}", path));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (auto applied = apply_config_override(config, text); !applied)
            return std::unexpected(fmt::format("invalid application configuration: override {}: {}", path, applied.error()));
    }
#endif
    NUVRA_TRY(validate_app_config(config));
    return config;
}

AppConfig const& app_config()
{
    static AppConfig const config = [] {
        auto loaded = load_app_config();
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().c_str());
            std::fflush(stderr);
            std::exit(101);
        }
        return std::move(*loaded);
    }();
    return config;
}

}
