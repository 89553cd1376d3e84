#include "host/opener_scope.hpp"
#include "test_support/skips.hpp"
#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

using namespace nuvra;

namespace {

// The deny list is empty, so a refusal in the tests that use this scope comes from no allow row
// fitting. The site has two rows because `*.` asks for a dot before the name, which the bare host
// lacks.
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
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // scope that has a value.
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
    // A failed EXPECT lets the loop go on, so one run reports all wrong rows, with the URL naming
    // the row.
    for (auto const& c : table)
        EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(OpenerScope, RefusalsUseTheOpenersText)
{
    // An allowed URL yields a value; a refusal yields an error that carries the URL and the
    // requested program, from which wire_text builds the sentence.
    auto scope = product_scope();
    EXPECT_TRUE(host::check_open_url(scope, "https://mynuvra.example/en/help/", std::nullopt).has_value());
    auto outside = host::check_open_url(scope, "https://other.example/", std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().url, "https://other.example/");
    EXPECT_EQ(outside.error().with, std::nullopt);
    EXPECT_EQ(wire_text(outside.error()), "Not allowed to open url https://other.example/");
    // This URL is in scope when no program is named, so the refusal here comes from the program
    // alone.
    auto named = host::check_open_url(scope, "https://mynuvra.example/", "firefox");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().with, "firefox");
    EXPECT_EQ(wire_text(named.error()), "Not allowed to open url https://mynuvra.example/ with firefox");
}

TEST(OpenerScope, DenyRowsWin)
{
    // The admin host fits both the allow row and the deny row, which makes the precedence visible;
    // `www` fits just the allow row.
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
    // The pattern must cover the whole text: `/` does not match the empty text, while an empty
    // pattern does. `?` takes exactly one character, so `/a?c` fails on `/ac`. `*` may take none
    // or many, slashes included: in `*a*b*` against `xxaxxbxx` the three stars take `xx`, `xx` and
    // `xx`.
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
    // The rows fail for different reasons: no scheme, no path after the host, a space in the host,
    // port 0, and a port above 65535.
    for (char const* row : { "mynuvra.example/*", "https://mynuvra.example", "https://my nuvra/*", "https://x:0/*", "https://x:99999/*" })
        EXPECT_FALSE(host::parse_scope_pattern(row).has_value()) << row;
}

// The click takeover runs in the page; node with a minimal stand-in DOM checks its rules.
TEST(OpenerScope, LinkTakeoverSendsOnlyQualifyingClicks)
{
    // The shell returns a nonzero status when it cannot find node; the redirection keeps the
    // version out of the test log.
    if (std::system("node --version > /dev/null 2>&1") != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("node", "node is not installed");
    std::string harness = R"js(
const calls = [];
let clickHandler = null;
globalThis.window = { __NUVRA_HOST__: { invoke: (name, args) => { calls.push([name, args.url]); return Promise.resolve(null); } } };
globalThis.document = { baseURI: "nuvra://localhost/sessions", addEventListener: (type, fn) => { if (type === "click") clickHandler = fn; } };
)js";
    harness += std::string(host::link_takeover_script());
    // click() returns whether the default action ended up prevented, which is also true for an
    // event that arrives already prevented. `inner` stands for an element inside a link, found
    // through closest(). Printing from a timer lets pending promise callbacks finish first.
    harness += R"js(
function link(href, target) { const a = { href: new URL(href, document.baseURI).href, target }; a.closest = () => a; return a; }
function click(target, extra = {}) {
  const event = { target, button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false,
                  preventDefault() { this.defaultPrevented = true; }, ...extra };
  clickHandler(event);
  return event.defaultPrevented;
}
const inner = { closest: (sel) => link("https://mynuvra.example/en/help/", "_blank") };
const results = [
  click(link("https://mynuvra.example/a", "_blank")),
  click(link("https://mynuvra.example/b", "")),
  click(link("https://mynuvra.example/c", ""), { ctrlKey: true }),
  click(link("https://mynuvra.example/d", ""), { shiftKey: true }),
  click(link("https://mynuvra.example/e", "_BLANK")),
  click(link("https://mynuvra.example/f", "_blank"), { metaKey: true }),
  click(link("https://mynuvra.example/g", "_blank"), { altKey: true }),
  click(link("https://mynuvra.example/h", "_blank"), { button: 1 }),
  click(link("https://mynuvra.example/i", "_blank"), { defaultPrevented: true }),
  click(link("/dashboard", "_blank")),
  click(link("mailto:a@b.example", "_blank")),
  click(link("javascript:void(0)", "_blank")),
  click(inner),
  click({ closest: () => null }),
];
setTimeout(() => console.log(JSON.stringify({ results, calls })), 0);
)js";
    nuvra::testing::TempDir dir;
    auto script = dir.path() / "takeover.js";
    {
        // The inner block closes the stream, so the file is fully written before node reads it.
        std::ofstream out(script);
        out << harness;
    }
    auto output_path = dir.path() / "out.json";
    // Error output goes to the same file, so a warning or exception from node also breaks the
    // comparison.
    auto command = "node " + script.string() + " > " + output_path.string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output_path);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Seven clicks report true but six calls were made: the ninth, `/i`, was already prevented, so
    // the script leaves it alone. Ctrl and shift clicks are taken over even without a `_blank`
    // target, whereas meta, alt and middle-button clicks are left. `_BLANK` shows that the target
    // is compared without case.
    EXPECT_EQ(output,
        R"({"results":[true,false,true,true,true,false,false,false,true,false,true,false,true,false],)"
        R"("calls":[["plugin:opener|open_url","https://mynuvra.example/a"],)"
        R"(["plugin:opener|open_url","https://mynuvra.example/c"],)"
        R"(["plugin:opener|open_url","https://mynuvra.example/d"],)"
        R"(["plugin:opener|open_url","https://mynuvra.example/e"],)"
        R"(["plugin:opener|open_url","mailto:a@b.example"],)"
        R"(["plugin:opener|open_url","https://mynuvra.example/en/help/"]]})"
        "\n");
}
