/*
 * Checks which plugin commands a window may call. A capability and the permission manifests are
 * resolved into a table of allowed and denied keys, and each call is then checked by key, window
 * label and whether the caller is local. A grant may also point to a scope, which limits the
 * arguments, such as the URLs that may be opened. The first tests pin the built-in table; the last
 * resolves a small manifest of its own to show the naming rule, denial and the errors.
 */
#include "host/grants.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace nuvra;
using host::Json;

namespace {

// Supplies the one setting the built-in capability needs. If resolving fails, the test is marked
// failed and goes on with an empty table, so later checks fail in the ordinary way instead of
// reading a missing value.
host::GrantTable builtin()
{
    auto table = host::GrantTable::builtin({ { "webdomain", "mynuvra.example" } });
    // The error is read only when the check fails, since the streamed part is not evaluated on
    // success.
    EXPECT_TRUE(table.has_value()) << table.error();
    return table.value_or(host::GrantTable {});
}

}

// The total and the counts by namespace are both pinned, so moving a permission from one namespace
// to another is noticed even though the sum stays 107.
TEST(Grants, TheCapabilityGrantsTheHundredAndSevenKeysOnceEach)
{
    auto table = builtin();
    EXPECT_EQ(table.allowed().size(), 107u);
    EXPECT_TRUE(table.denied().empty());
    for (auto const& [key, entries] : table.allowed()) {
        EXPECT_EQ(entries.size(), 1u) << key;
        EXPECT_TRUE(entries.front().local) << key;
        EXPECT_EQ(entries.front().windows, std::vector<std::string> { "main" }) << key;
        // Opening a URL is the only grant limited by a scope; each other key must have none.
        EXPECT_EQ(entries.front().scope.has_value(), key == "plugin:opener|open_url") << key;
    }
    std::map<std::string, int> per_namespace;
    // Skips the seven characters of "plugin:" and stops before the '|'. For
    // "plugin:window|destroy" the bar is at 13, so six characters are taken: "window".
    for (auto const& key : table.allowed_keys())
        ++per_namespace[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(per_namespace,
        (std::map<std::string, int> { { "accessibility", 1 }, { "app", 8 }, { "event", 4 }, { "image", 5 }, { "menu", 22 }, { "path", 8 },
            { "resources", 1 }, { "tray", 12 }, { "webview", 4 }, { "window", 29 }, { "dialog", 1 }, { "opener", 1 },
            { "process", 2 }, { "updater", 4 }, { "google-oauth", 3 }, { "session-store", 2 } }));
    EXPECT_FALSE(table.governs_application_commands());
}

TEST(Grants, ChecksKeyWindowAndOrigin)
{
    auto table = builtin();
    host::CallContext main { "main", true };
    struct Case {
        char const* key;
        host::CallContext caller;
        bool allowed;
    };
    // All three conditions must hold. The label is compared whole here, so "main2" is refused, and
    // the right label does not help a caller that is not local. Keys must match in full as well:
    // "plugin:app|version" is granted, but "plugin:core:app|version" is not.
    std::vector<Case> table_cases {
        { "plugin:window|destroy", main, true },
        { "plugin:window|is_focused", main, true },
        { "plugin:window|close", main, false },
        { "plugin:window|set_focus", main, false },
        { "plugin:window|show", main, false },
        { "plugin:window|create", main, false },
        { "plugin:dialog|message", main, true },
        { "plugin:dialog|open", main, false },
        { "plugin:dialog|save", main, false },
        { "plugin:log|log", main, false },
        { "plugin:opener|open_url", main, true },
        { "plugin:opener|open_path", main, false },
        { "plugin:opener|reveal_item_in_dir", main, false },
        { "plugin:process|exit", main, true },
        { "plugin:process|restart", main, true },
        { "plugin:updater|download_and_install", main, true },
        { "plugin:event|listen", main, true },
        { "plugin:app|version", main, true },
        { "plugin:core:app|version", main, false },
        { "plugin:session-store|session_credentials_store", main, true },
        { "plugin:google-oauth|google_oauth_wait", main, true },
        { "plugin:foo|bar", main, false },
        { "plugin:accessibility|announce", main, true },
        { "plugin:accessibility|announce", { "other", true }, false },
        { "plugin:accessibility|announce", { "main", false }, false },
        { "plugin:window|destroy", { "other", true }, false },
        { "plugin:window|destroy", { "main2", true }, false },
        { "plugin:window|destroy", { "main", false }, false },
        { "plugin:session-store|session_credentials_load", { "main", false }, false },
    };
    for (auto const& c : table_cases) {
        SCOPED_TRACE(c.key);
        auto grant = table.check(c.key, c.caller);
        EXPECT_EQ(grant.has_value(), c.allowed);
        if (!grant) {
            // The message is the same whether the key, the window or the origin was the reason for
            // refusal.
            EXPECT_EQ(grant.error(), std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
}

TEST(Grants, TheOpenerGrantCarriesItsUrlScope)
{
    auto table = builtin();
    auto grant = table.check("plugin:opener|open_url", { "main", true });
    ASSERT_TRUE(grant.has_value());
    // The grant holds only a number; the allow and deny lists are fetched from the table with it,
    // then turned into a matcher by opener_scope().
    ASSERT_EQ(grant->scope, 1u);
    auto const* values = table.scope(*grant->scope);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->allow.size(), 6u);
    EXPECT_TRUE(values->deny.empty());
    auto scope = host::opener_scope(*values);
    ASSERT_TRUE(scope.has_value()) << scope.error();
    EXPECT_TRUE(scope->allows("https://mynuvra.example/en/help/"));
    EXPECT_TRUE(scope->allows("https://app.mynuvra.example/x"));
    // The allowed domain appears only in the path here. Matching must look at the host, or any
    // site could pass by putting the domain somewhere in its URL.
    EXPECT_FALSE(scope->allows("https://evil.example/.mynuvra.example/"));
    // allow-default-urls (any http, https, mailto or tel URL) is not granted.
    EXPECT_FALSE(scope->allows("https://example.org/"));
}

TEST(Grants, ResolutionFollowsTheNamingRuleAndRefusesWhatItCannotResolve)
{
    // Permission names come from command names: "do_it" gives "allow-do-it" and "deny-do-it", with
    // underscores turned into hyphens. "default" names a set of such permissions.
    std::map<std::string, Json, std::less<>> manifests {
        { "things", Json { { "namespace", "things" }, { "commands", { "do_it", "undo_it" } }, { "default", { "allow-do-it" } } } },
    };
    auto capability = [](Json permissions) {
        return Json { { "local", true }, { "windows", { "ma*" } }, { "permissions", permissions } };
    };
    // "things:default" expands to allow-do-it and so grants "plugin:things|do_it", while the deny
    // permission puts "plugin:things|undo_it" in the denied list.
    auto table = host::GrantTable::resolve(capability({ "things:default", "things:deny-undo-it" }), manifests, {});
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_TRUE(table->check("plugin:things|do_it", { "main", true }).has_value());
    EXPECT_TRUE(table->check("plugin:things|do_it", { "maybe", true }).has_value()); // window patterns are globs
    EXPECT_FALSE(table->check("plugin:things|undo_it", { "main", true }).has_value());
    EXPECT_EQ(table->denied().size(), 1u);

    // Denial wins over a grant of the same key.
    auto both = host::GrantTable::resolve(capability({ "things:allow-undo-it", "things:deny-undo-it" }), manifests, {});
    ASSERT_TRUE(both.has_value());
    EXPECT_FALSE(both->check("plugin:things|undo_it", { "main", true }).has_value());

    struct Bad {
        Json permissions;
        std::string error_part;
    };
    // One row for each way resolving can fail. The last row uses the object form of a permission,
    // which attaches a URL scope; its placeholder has no value because the settings passed below
    // are empty.
    std::vector<Bad> bad {
        { { "things:allow-fly" }, "namespace things has no permission allow-fly" },
        { { "nothing:default" }, "no manifest for namespace nothing" },
        { { "plain" }, "names no namespace" },
        { { { { "identifier", "things:allow-do-it" }, { "allow", { { { "url", "https://{missing}/*" } } } } } },
            "no setting for placeholder {missing}" },
    };
    for (auto const& b : bad) {
        auto resolved = host::GrantTable::resolve(capability(b.permissions), manifests, {});
        // One bad permission fails the whole capability; no partial table comes back.
        ASSERT_FALSE(resolved.has_value()) << b.error_part;
        EXPECT_NE(resolved.error().find(b.error_part), std::string::npos) << resolved.error();
    }
    EXPECT_FALSE(host::GrantTable::builtin({}).has_value()); // {webdomain} needs its setting
}
