#pragma once
// The application configuration: config/app.conf.json resolved at build time against the
// deployment chosen by NUVRA_DEPLOYMENT (config/deployment/<name>.json), compiled in as
// constants. Nothing reads a configuration file at run time (test builds excepted, below).

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string package_name;
    std::string authors;
};

struct WindowConfig {
    std::string label; // "main"
    std::string url;   // "index.html"; the host loads the origin's root, which answers with it
    std::string title;
    int width { 0 };
    int height { 0 };
    int min_width { 0 };
    int min_height { 0 };
    bool resizable { true };
    bool fullscreen { false };
};

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints; // exactly one, https, ".../latest.json"
    std::string pubkey;                 // minisign public key file, base64 (152 characters)
};

struct DeploymentConfig {
    std::string name; // "dev", "production"
    std::string api_origin;
    std::vector<std::string> approved_api_origins;
    std::string web_domain;
    std::string google_client_id;
    // From the build environment, never from the repository. Never log it.
    std::string google_client_secret;
    // Google's sign-in endpoints when a development deployment names others (all four set);
    // empty: Google's own.
    struct {
        std::string issuer, authorization, token, jwks;
    } google_endpoints;
    std::string support_email;
    std::string error_reporting_dsn;         // empty: error reporting off
    std::string error_reporting_environment; // sent with every report ("prod" in production)
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::string app_scheme; // "nuvra"
    std::string app_host;   // "localhost"
    WindowConfig window;
    std::vector<CspDirective> csp; // in policy order
    UpdaterConfig updater;
    std::string frontend_dist;
    std::string dev_url;
    std::vector<std::string> icons;
    std::vector<std::string> capabilities; // capability files, relative to config/
    DeploymentConfig deployment;

    // "nuvra://localhost"
    [[nodiscard]] std::string app_origin() const;
    // The policy text: directives in order joined by "; ", extra_script_sources appended to
    // script-src (the page's script hashes).
    [[nodiscard]] std::string csp_text(std::span<std::string_view const> extra_script_sources = {}) const;
};

// The values compiled in (generated code). Unvalidated: use load_app_config() or app_config().
[[nodiscard]] AppConfig compiled_app_config();

// Every rule a configuration must meet; the first message names what is wrong.
[[nodiscard]] std::expected<void, std::string> validate_app_config(AppConfig const& config);

// The compiled configuration, validated. Start-up calls it first: on an error it writes the
// message to standard error and exits with status 101.
// In test builds (NUVRA_TESTS), NUVRA_TEST_CONFIG_OVERRIDE=<path of a JSON file> overrides
// members first (see apply_config_override), so whole-program tests can point the app at a
// local service or reach the exit-101 path.
[[nodiscard]] std::expected<AppConfig, std::string> load_app_config();

// The configuration in use, loaded once (thread-safe). If load_app_config() fails here,
// the message goes to standard error and the process exits with status 101.
[[nodiscard]] AppConfig const& app_config();

// Overrides members of config from a JSON object of the same shape as AppConfig
// (snake_case keys): "product_name", "version", "identifier", "dev_url",
// "window": {"title","width","height","min_width","min_height"},
// "updater": {"endpoints","pubkey"}, "csp": {"<directive>": [sources]},
// "deployment": {"api_origin","approved_api_origins","web_domain","google_client_id"}.
// Unknown keys and mistyped values are errors.
[[nodiscard]] std::expected<void, std::string> apply_config_override(AppConfig& config, std::string_view json_text);

}
