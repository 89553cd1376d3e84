#include "host/app_config.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

using namespace nuvra;

TEST(AppConfig, CompiledConfigurationIsValidAndAsDocumented)
{
    auto loaded = host::load_app_config();
    ASSERT_TRUE(loaded) << loaded.error();
    auto const& c = *loaded;
    EXPECT_EQ(c.product_name, "Nuvra");
    EXPECT_EQ(c.version, "0.5.2");
    EXPECT_EQ(c.identifier, "app.mynuvra.desktop");
    EXPECT_EQ(c.package.description, "Nuvra \xE2\x80\x94 desktop app for psychologists");
    EXPECT_EQ(c.package.package_name, "nuvra-desktop");
    EXPECT_EQ(c.app_origin(), "nuvra://localhost");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Nuvra");
    EXPECT_EQ(c.window.width, 1280);
    EXPECT_EQ(c.window.height, 800);
    EXPECT_EQ(c.window.min_width, 1024);
    EXPECT_EQ(c.window.min_height, 600);
    EXPECT_TRUE(c.window.resizable);
    EXPECT_FALSE(c.window.fullscreen);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_FALSE(c.deployment.approved_api_origins.empty());

    std::vector<std::string> names;
    for (auto const& d : c.csp)
        names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string> { "default-src", "script-src", "style-src", "font-src", "connect-src", "img-src", "media-src" }));
    auto text = c.csp_text();
    EXPECT_TRUE(text.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ")) << text;
    EXPECT_TRUE(text.ends_with("; img-src 'self' data:; media-src 'self' blob:")) << text;
    // The API origin is reachable over https and wss, the page's WebSocket included.
    auto api_host = c.deployment.api_origin.substr(c.deployment.api_origin.find("://") + 3);
    EXPECT_NE(text.find(" https://" + api_host), std::string::npos);
    EXPECT_NE(text.find(" wss://" + api_host), std::string::npos);
    EXPECT_NE(text.find(" wss://*." + api_host), std::string::npos);
    EXPECT_EQ(text.find(" ws://"), std::string::npos);
}

TEST(AppConfig, HashesGoToScriptSrcOnly)
{
    auto c = host::compiled_app_config();
    std::string_view const hashes[] = { "'sha256-a'", "'sha256-b'" };
    auto text = c.csp_text(hashes);
    EXPECT_NE(text.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos) << text;
    EXPECT_EQ(text.find("sha256-a"), text.rfind("sha256-a"));
}

TEST(AppConfig, ValidationNamesWhatIsWrong)
{
    using Edit = std::function<void(host::AppConfig&)>;
    struct Case {
        char const* name;
        Edit edit;
        char const* message;
    };
    Case const cases[] = {
        { "two-part version", [](auto& c) { c.version = "0.5"; }, "version \"0.5\" is not MAJOR.MINOR.PATCH" },
        { "pre-release version", [](auto& c) { c.version = "0.5.2-beta"; }, "is not MAJOR.MINOR.PATCH" },
        { "leading zero", [](auto& c) { c.version = "0.05.2"; }, "is not MAJOR.MINOR.PATCH" },
        { "dev url without scheme", [](auto& c) { c.dev_url = "localhost:5173"; }, "devUrl \"localhost:5173\" is not an http(s) URL" },
        { "empty dev url", [](auto& c) { c.dev_url = ""; }, "devUrl" },
        { "identifier", [](auto& c) { c.identifier = "nuvra"; }, "identifier \"nuvra\" is not a reverse domain name" },
        { "window smaller than its minimum", [](auto& c) { c.window.width = 800; }, "window minimum 1024x600 exceeds its size 800x800" },
        { "window size zero", [](auto& c) { c.window.height = 0; }, "window sizes must be positive" },
        { "no script-src", [](auto& c) { std::erase_if(c.csp, [](auto& d) { return d.name == "script-src"; }); }, "has no script-src" },
        { "source injecting a directive", [](auto& c) { c.csp[4].sources.push_back("https://x.example; script-src *"); }, "is malformed" },
        { "no updater endpoint", [](auto& c) { c.updater.endpoints.clear(); }, "exactly one endpoint" },
        { "two updater endpoints", [](auto& c) { c.updater.endpoints.push_back(c.updater.endpoints[0]); }, "exactly one endpoint" },
        { "http updater endpoint", [](auto& c) { c.updater.endpoints = { "http://releases.example/latest.json" }; }, "is not an https URL" },
        { "updater placeholder", [](auto& c) { c.updater.endpoints = { "https://releases.example/{{target}}/latest.json" }; }, "holds a placeholder" },
        { "updater path", [](auto& c) { c.updater.endpoints = { "https://releases.example/feed.json" }; }, "does not end in /latest.json" },
        { "short pubkey", [](auto& c) { c.updater.pubkey = "abc"; }, "updater pubkey is not 152 base64 characters" },
        { "pubkey not a key file", [](auto& c) { c.updater.pubkey = std::string(152, 'A'); }, "does not decode to a minisign public-key file" },
        { "approved origin with a path", [](auto& c) { c.deployment.approved_api_origins = { "https://api.example/v1" }; }, "is not an origin" },
        { "approved plain http", [](auto& c) { c.deployment.approved_api_origins = { "http://api.example" }; }, "is not https" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = host::compiled_app_config();
        c.edit(config);
        auto result = host::validate_app_config(config);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("invalid application configuration: ")) << result.error();
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    }
    auto loopback = host::compiled_app_config();
    loopback.deployment.approved_api_origins = { "http://127.0.0.1:9443", "https://localhost:8443" };
    EXPECT_TRUE(host::validate_app_config(loopback));
}

TEST(AppConfig, OverrideReplacesMembersAndRefusesUnknownOnes)
{
    auto c = host::compiled_app_config();
    auto applied = host::apply_config_override(c, R"({
        "version": "1.2.3",
        "window": { "width": 1400 },
        "updater": { "endpoints": ["https://127.0.0.1:9999/latest.json"] },
        "csp": { "connect-src": ["'self'", "https://127.0.0.1:9999"] },
        "deployment": { "approved_api_origins": ["https://127.0.0.1:9999"] }
    })");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(c.version, "1.2.3");
    EXPECT_EQ(c.window.width, 1400);
    EXPECT_EQ(c.window.height, 800);
    EXPECT_EQ(c.updater.endpoints, (std::vector<std::string> { "https://127.0.0.1:9999/latest.json" }));
    EXPECT_NE(c.csp_text().find("connect-src 'self' https://127.0.0.1:9999; img-src"), std::string::npos);
    EXPECT_TRUE(host::validate_app_config(c));

    struct Case {
        char const* json;
        char const* message;
    };
    Case const bad[] = {
        { R"({"verison": "1.2.3"})", "unknown key \"verison\"" },
        { R"({"window": {"depth": 3}})", "unknown key \"depth\" in window" },
        { R"({"version": 1})", "version" },
        { R"({"window": {"width": 1400.5}})", "width" },
        { R"({"updater": {"endpoints": "https://x.example/latest.json"}})", "updater.endpoints must be a list of strings" },
        { R"({"version": "1.0.0", "version": "2.0.0"})", "" },
        { R"([1, 2])", "the override must be an object" },
    };
    for (auto const& b : bad) {
        SCOPED_TRACE(b.json);
        auto config = host::compiled_app_config();
        auto result = host::apply_config_override(config, b.json);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(b.message), std::string::npos) << result.error();
    }
}

TEST(AppConfigDeathTest, BadConfigurationExitsWith101AndSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: app_config() loads once
    nuvra::testing::TempDir dir;
    auto path = dir.path() / "override.json";
    std::ofstream(path) << R"({"version": "0.5"})";
    nuvra::testing::ScopedEnv env("NUVRA_TEST_CONFIG_OVERRIDE", path.c_str());

    auto loaded = host::load_app_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "invalid application configuration: version \"0.5\" is not MAJOR.MINOR.PATCH");
    EXPECT_EXIT((void)host::app_config(), ::testing::ExitedWithCode(101),
        "^invalid application configuration: version \"0\\.5\" is not MAJOR\\.MINOR\\.PATCH\n$");
}

TEST(AppConfig, UnreadableOverrideIsAnError)
{
    nuvra::testing::ScopedEnv env("NUVRA_TEST_CONFIG_OVERRIDE", "/nonexistent/override.json");
    auto loaded = host::load_app_config();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("cannot read the override"), std::string::npos) << loaded.error();
}
