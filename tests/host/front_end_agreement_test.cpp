// The front end embedded in this executable was built from the same deployment settings
// and configuration document as the host: the page talks to the service the host approves,
// reports the host's version, and reports errors where the host's policy lets it.

#include "host/app_config.hpp"
#include "host/assets.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace nuvra::host {
namespace {

std::string text_of(AssetTable const& assets, std::string_view key)
{
    auto bytes = assets.lookup(key);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Every value written as `name:"…"` in the text (a minified object literal).
std::set<std::string> literal_values(std::string const& text, std::string const& name)
{
    std::set<std::string> values;
    std::regex const pattern("[{,]" + name + ":(\"(?:[^\"\\\\]|\\\\.)*\")");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        auto parsed = support::json::parse((*it)[1].str(), support::json::Duplicates::Allow);
        if (parsed && parsed->is_string())
            values.insert(parsed->get<std::string>());
    }
    return values;
}

TEST(EmbeddedFrontEnd, AgreesWithTheHostOnServiceVersionAndReporting)
{
    auto const assets = embedded_assets();
    auto const config = compiled_app_config();
    auto const env = text_of(assets, "/_app/env.js");
    ASSERT_FALSE(env.empty()) << "no front end is embedded (only the built-in boot page): run `make` first";

    // The settings object compiled into the page's scripts (web/build-settings.ts).
    std::map<std::string, std::set<std::string>> found;
    for (auto const& listing : assets.list_all()) {
        if (!listing.key.ends_with(".js"))
            continue;
        auto text = text_of(assets, listing.key);
        for (auto const* name : { "appVersion", "apiOrigin", "webDomain" })
            found[name].merge(literal_values(text, name));
    }
    EXPECT_EQ(found["appVersion"], std::set<std::string> { config.version });
    EXPECT_EQ(found["apiOrigin"], std::set<std::string> { config.deployment.api_origin });
    EXPECT_EQ(found["webDomain"], std::set<std::string> { config.deployment.web_domain });
    ASSERT_FALSE(config.deployment.approved_api_origins.empty());
    EXPECT_EQ(config.deployment.approved_api_origins.front(), config.deployment.api_origin)
        << "the page's API origin is one the session store accepts";

    // Error reporting: the pair the page reads from /_app/env.js.
    EXPECT_EQ(literal_values(env, "PUBLIC_SENTRY_DSN"), std::set<std::string> { config.deployment.error_reporting_dsn });
    EXPECT_EQ(literal_values(env, "PUBLIC_SENTRY_ENVIRONMENT"),
        std::set<std::string> { config.deployment.error_reporting_environment });
    if (config.deployment.name == "production")
        EXPECT_EQ(config.deployment.error_reporting_environment, "prod");

    // Reports go to the DSN's host, which connect-src must allow.
    auto const& dsn = config.deployment.error_reporting_dsn;
    if (!dsn.empty()) {
        auto at = dsn.find('@');
        ASSERT_NE(at, std::string::npos);
        auto host = dsn.substr(at + 1, dsn.find('/', at) - at - 1);
        auto connect = std::ranges::find(config.csp, std::string("connect-src"), &CspDirective::name);
        ASSERT_NE(connect, config.csp.end());
        bool allowed = std::ranges::any_of(connect->sources, [&](std::string const& source) {
            return source.starts_with("https://*.") && host.ends_with(source.substr(9));
        });
        EXPECT_TRUE(allowed) << host << " is not in connect-src";
    }
}

}
}
