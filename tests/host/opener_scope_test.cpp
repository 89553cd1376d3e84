#include "host/opener_scope.hpp"

#include <gtest/gtest.h>

using namespace nuvra;

namespace {

host::OpenerScope product_scope()
{
    auto scope = host::OpenerScope::from_globs(
        {
            "https://mynuvra.example/*",
            "https://*.mynuvra.example/*",
            "http://localhost:5173/fr/aide/*",
            "http://localhost:5173/en/help/*",
            "http://localhost:5173/accounts/browser/*",
            "http://127.0.0.1:5173/accounts/browser/*",
        },
        {});
    EXPECT_TRUE(scope.has_value()) << scope.error();
    return *scope;
}

}

TEST(OpenerScope, OpensOnlyUrlsInTheScope)
{
    auto scope = product_scope();
    struct Case {
        char const* url;
        bool allowed;
    };
    std::vector<Case> table {
        // The product's site at any depth and on any subdomain.
        { "https://mynuvra.example/", true },
        { "https://mynuvra.example/en/help/recording", true },
        { "https://mynuvra.example/a/b/c/d?x=1#top", true },
        { "https://mynuvra.example", true },
        { "https://mynuvra.example?x=1", true },
        { "https://www.mynuvra.example/fr/aide/", true },
        { "https://a.b.mynuvra.example/x", true },
        { "HTTPS://MYNUVRA.EXAMPLE/Help", true },
        { "https://mynuvra.example:443/x", true },
        { "https://mynuvra.example/path%20with%20escapes", true },
        // Same paths elsewhere.
        { "http://mynuvra.example/en/help/", false },
        { "https://mynuvra.example:8443/", false },
        { "https://other.example/", false },
        { "https://mynuvra.example.evil.example/", false },
        { "https://evilmynuvra.example/", false },
        { "mailto:someone@mynuvra.example", false },
        { "tel:+33123456789", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)//https://mynuvra.example/", false },
        // Attempts to smuggle another host past a whole-text glob.
        { "https://evil.example/.mynuvra.example/", false },
        { "https://evil.example#.mynuvra.example/", false },
        { "https://evil.example?.mynuvra.example/", false },
        { "https://mynuvra.example@evil.example/", false },
        { "https://user:pw@mynuvra.example/", false },
        { "https://evil.example\\.mynuvra.example/", false },
        { "https://evil.example%2f.mynuvra.example/", false },
        { "https://.mynuvra.example/", false },
        { "https://-x.mynuvra.example/", false },
        { "https://[::1]/", false },
        { "https:mynuvra.example/", false },
        { "https://mynuvra.example/ x", false },
        { "https://mynuvra.example/\xC3\xA9", false },
        { "https://mynuvra.example/%zz", false },
        // The development server: only its help and administration pages.
        { "http://localhost:5173/en/help/x", true },
        { "http://localhost:5173/fr/aide/", true },
        { "http://localhost:5173/accounts/browser/usage/", true },
        { "http://localhost:5173/", false },
        { "http://localhost:5173/dashboard", false },
        { "http://localhost:5173/en/help", false },
        { "http://localhost:5174/en/help/x", false },
        { "http://localhost/en/help/x", false },
        { "https://localhost:5173/en/help/x", false },
        { "http://localhost:5173/en/help/../../admin", false },
        { "http://localhost:5173/en/help/%2e%2E/admin", false },
        { "http://127.0.0.1:5173/accounts/browser/x", true },
        { "http://127.0.0.1:5173/en/help/x", false },
    };
    for (auto const& c : table)
        EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(OpenerScope, RefusalsUseTheOpenersText)
{
    auto scope = product_scope();
    EXPECT_TRUE(host::check_open_url(scope, "https://mynuvra.example/en/help/", std::nullopt).has_value());
    EXPECT_EQ(host::check_open_url(scope, "https://other.example/", std::nullopt).error(), "Not allowed to open url https://other.example/");
    EXPECT_EQ(host::check_open_url(scope, "https://mynuvra.example/", "firefox").error(),
        "Not allowed to open url https://mynuvra.example/ with firefox");
}

TEST(OpenerScope, DenyRowsWin)
{
    auto scope = host::OpenerScope::from_globs({ "https://*.mynuvra.example/*" }, { "https://admin.mynuvra.example/*" });
    ASSERT_TRUE(scope.has_value());
    EXPECT_TRUE(scope->allows("https://www.mynuvra.example/"));
    EXPECT_FALSE(scope->allows("https://admin.mynuvra.example/"));
}

TEST(OpenerScope, GlobsFollowTheirThreeWildcards)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool match;
    };
    std::vector<Case> table {
        { "/*", "/", true },
        { "/*", "/a/b/c", true },
        { "/en/help/*", "/en/help/", true },
        { "/en/help/*", "/en/helpx", false },
        { "/a?c", "/abc", true },
        { "/a?c", "/ac", false },
        { "/[ab]x", "/bx", true },
        { "/[ab]x", "/cx", false },
        { "/*/z", "/a/b/z", true },
        { "/*/z", "/a/b/y", false },
        { "*a*b*", "xxaxxbxx", true },
        { "", "", true },
        { "/", "", false },
    };
    for (auto const& c : table)
        EXPECT_EQ(host::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(OpenerScope, MalformedRowsAreReported)
{
    for (char const* row : { "mynuvra.example/*", "https://mynuvra.example", "https://my nuvra/*", "https://x:0/*", "https://x:99999/*" })
        EXPECT_FALSE(host::parse_scope_pattern(row).has_value()) << row;
}
