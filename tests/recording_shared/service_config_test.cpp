/*
 * Checks how delivery settings are validated, stored, replaced, cleared and decoded. configure
 * turns an input into a stored config with a session lease and returns a snapshot that tells only
 * whether a token is present; status and clear return the same kind of snapshot, while current
 * gives the config itself. A successful configure or a clear revokes the lease held before, and
 * copies of that lease see it. After the manager's lock is poisoned, these calls fail with one
 * shared text.
 */
#include "recording_shared/service_config.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvra::recording_shared {
namespace {

// A malformed URL and plain HTTP to a remote host have separate texts, so a caller can tell a
// typing error from a refused scheme.
constexpr char const* url_error = "Native delivery requires an absolute HTTP(S) API base URL.";
constexpr char const* http_error = "Native delivery requires an HTTPS API base URL; plain HTTP is allowed only for loopback hosts.";
constexpr char const* token_error = "Native delivery requires a non-empty session token.";
constexpr char const* version_error = "Native delivery requires the desktop app version.";

// Reads the system clock, because the configured time is given in milliseconds since the epoch.
std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(DeliveryConfig, ValidatesInOrderAndStoresTheTrimmedUrl)
{
    struct Case {
        char const* name;
        // A case with a stored URL must succeed, and its error stays null. Without one, the error
        // text is compared and the manager must stay unconfigured.
        ConfigInput input;
        std::optional<std::string> stored_url; // none: fails with error
        char const* error;
    };
    // All trailing slashes go, but nothing else is repaired: a leading blank or a capital scheme
    // is refused. Blank means Unicode white space too, so a token of no-break and ideographic
    // spaces counts as empty. The case with two bad fields fixes the order, with the URL reported
    // before the token.
    Case cases[] = {
        { "one slash", { "https://a/", "t", "1" }, "https://a", nullptr },
        { "three slashes", { "https://a///", "t", "1" }, "https://a", nullptr },
        { "no slash kept as is", { "https://api.example.com/base", "t", "1" }, "https://api.example.com/base", nullptr },
        { "loopback http", { "http://localhost:8443/", "t", "1" }, "http://localhost:8443", nullptr },
        { "capital scheme", { "HTTPS://a", "t", "1" }, std::nullopt, url_error },
        { "leading blank", { " https://a", "t", "1" }, std::nullopt, url_error },
        { "bare scheme", { "https://", "t", "1" }, std::nullopt, url_error },
        { "relative", { "/api", "t", "1" }, std::nullopt, url_error },
        { "user info", { "https://u:p@a", "t", "1" }, std::nullopt, url_error },
        { "plain http to a remote host", { "http://api.example.com", "t", "1" }, std::nullopt, http_error },
        { "bad url and blank token: url first", { "ftp://a", "  ", "1" }, std::nullopt, url_error },
        { "blank token", { "https://a", " \t\n", "1" }, std::nullopt, token_error },
        { "unicode blank token", { "https://a", "\u00a0\u2003\u3000", "1" }, std::nullopt, token_error },
        { "empty token", { "https://a", "", "1" }, std::nullopt, token_error },
        { "blank version", { "https://a", "t", "\u2028" }, std::nullopt, version_error },
        { "empty version", { "https://a", "t", "" }, std::nullopt, version_error },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, so a config stored by an earlier one cannot hide a
        // refusal that stores something.
        ConfigManager manager;
        auto snapshot = configure(manager, c.input);
        if (!c.stored_url) {
            ASSERT_FALSE(snapshot);
            EXPECT_EQ(snapshot.error(), c.error);
            EXPECT_FALSE(status(manager)->configured);
            continue;
        }
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->api_base_url, c.stored_url);
        auto current = manager.current();
        // There are two levels to test before reading the config: the outer one fails when the
        // lock is poisoned, the inner one is empty when nothing is configured.
        ASSERT_TRUE(current && *current);
        EXPECT_EQ((*current)->api_base_url, *c.stored_url);
    }
}

TEST(DeliveryConfig, KeepsTheTokenUnchangedAndNeverShowsIt)
{
    ConfigManager manager;
    // Taken before configure; with a second reading afterwards it brackets the recorded time
    // without needing a fake clock.
    auto before = now_ms();
    auto snapshot = configure(manager, { "https://a/", "  tok en  ", "0.5.2" });
    ASSERT_TRUE(snapshot);
    auto current = manager.current();
    // Blanks around the token are kept. Only the test for an empty token looks past them, as a
    // changed token would no longer be the one the session was given.
    EXPECT_EQ((*current)->lease.token(), "  tok en  ");
    EXPECT_GE(*snapshot->configured_at_epoch_ms, before);
    EXPECT_LE(*snapshot->configured_at_epoch_ms, now_ms());
    auto text = support::json::dump(to_json(*snapshot));
    // The whole text is compared, so an added member, such as the token itself, would fail.
    // Doubled braces are how the format string writes single ones.
    EXPECT_EQ(text,
        fmt::format("{{\"configured\":true,\"api_base_url\":\"https://a\",\"desktop_version\":\"0.5.2\",\"session_token_present\":true,"
                    "\"configured_at_epoch_ms\":{}}}",
            *snapshot->configured_at_epoch_ms));
    // Searches for the inner part without its outer blanks, so a trimmed copy of the token would
    // be found as well.
    EXPECT_EQ(text.find("tok en"), std::string::npos);
    EXPECT_EQ(support::json::dump(to_json(*clear(manager))),
        "{\"configured\":false,\"api_base_url\":null,\"desktop_version\":null,\"session_token_present\":false,\"configured_at_epoch_ms\":null}");
}

TEST(DeliveryConfig, ReconfiguringRevokesTheOldLeaseAndAFailedConfigureKeepsIt)
{
    ConfigManager manager;
    ASSERT_TRUE(configure(manager, { "https://a", "first", "1" }));
    // A copy of the lease, taken before the changes. It shares the revoked state with the stored
    // one, which is how work already under way learns that its credentials are gone.
    auto first = (*manager.current())->lease;
    // Validation comes before the old config is touched, so a refused input leaves the earlier
    // session working.
    EXPECT_FALSE(configure(manager, { "https://a", " ", "1" }));
    EXPECT_TRUE(first.is_active());
    ASSERT_TRUE(configure(manager, { "https://b", "second", "1" }));
    EXPECT_FALSE(first.is_active());
    EXPECT_TRUE(status(manager)->configured);
    EXPECT_EQ(status(manager)->api_base_url, "https://b");
}

TEST(DeliveryConfig, ClearRevokesAndARevokedLeaseReportsNotConfigured)
{
    ConfigManager manager;
    // Clearing an empty manager is a success and gives the default snapshot, so callers need not
    // ask first.
    EXPECT_EQ(clear(manager), ConfigSnapshot {});
    ASSERT_TRUE(configure(manager, { "https://a", "t", "1" }));
    auto lease = (*manager.current())->lease;
    lease.revoke(); // as a 401 from the service does
    // Status looks at the lease and not just at the slot: a config whose lease is revoked is
    // reported exactly like none at all.
    EXPECT_EQ(status(manager), ConfigSnapshot {});
    EXPECT_TRUE(*manager.current()); // the slot still holds it
    // Configuring over a revoked lease works and gives a new, active one.
    ASSERT_TRUE(configure(manager, { "https://a", "t2", "1" }));
    auto second = (*manager.current())->lease;
    ASSERT_TRUE(clear(manager));
    EXPECT_FALSE(second.is_active());
    EXPECT_FALSE(*manager.current());
}

TEST(DeliveryConfig, WithActiveRunsWorkOnlyWhileTheLeaseIsActive)
{
    ConfigManager manager;
    ASSERT_TRUE(configure(manager, { "https://a", "t", "1" }));
    // Copies the config out of both levels, so it can still be used after clear has emptied the
    // manager's slot.
    auto config = **manager.current();
    using Work = std::expected<int, std::string>;
    EXPECT_EQ(config.with_active([] { return Work(3); }), Work(3));
    ASSERT_TRUE(clear(manager));
    // The same work that returned 3 above now gives the revoked error, because the lease is
    // checked at the time of the call and not when the config was copied.
    EXPECT_EQ(config.with_active([] { return Work(3); }).error(), "Native delivery credentials have been revoked.");
}

TEST(DeliveryConfig, APoisonedSlotFailsEveryCommand)
{
    ConfigManager manager;
    // Even the calls that only read must fail after this, since the state behind a poisoned lock
    // may be half changed.
    manager.poison();
    EXPECT_EQ(configure(manager, { "https://a", "t", "1" }).error(), "Native delivery config lock is poisoned.");
    EXPECT_EQ(clear(manager).error(), "Native delivery config lock is poisoned.");
    EXPECT_EQ(status(manager).error(), "Native delivery config lock is poisoned.");
    EXPECT_EQ(manager.current().error(), "Native delivery config lock is poisoned.");
}

// The command's `config`, read by its wire shape (the array form's errors name the member,
// as every record's do).
TEST(DeliveryConfig, DecodesAnObjectOrAnArrayOfThreeStrings)
{
    using Json = support::json::Json;
    struct Case {
        char const* name;
        Json value;
        std::optional<std::string> error;
    };
    // An object is read by key and ignores extra ones; an array is read by position as URL, token,
    // version. A short array is refused for its length before a member is named, while a missing
    // key is named. With several wrong types, the first member in order is reported.
    Case cases[] = {
        { "object", Json { { "api_base_url", "https://a" }, { "session_token", "t" }, { "desktop_version", "1" }, { "extra", 1 } }, std::nullopt },
        { "array", Json::array({ "https://a", "t", "1" }), std::nullopt },
        { "missing key", Json { { "api_base_url", "https://a" }, { "desktop_version", "1" } }, "missing field `session_token`" },
        { "wrong type", Json { { "api_base_url", 5 }, { "session_token", "t" }, { "desktop_version", "1" } },
            "invalid type: integer for field `api_base_url`, expected a string" },
        { "short array", Json::array({ "https://a", "t" }), "invalid length 2, expected struct ConfigInput with 3 elements" },
        { "array of numbers", Json::array({ 1, 2, 3 }), "invalid type: integer for field `api_base_url`, expected a string" },
        { "string", Json("https://a"), "invalid type: string, expected struct ConfigInput" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = support::wire::read<ConfigInput>(c.value);
        if (c.error) {
            ASSERT_FALSE(input);
            // Compared as exact text, so the order in which the members are read is part of what
            // is tested.
            EXPECT_EQ(input.error(), *c.error);
        } else {
            ASSERT_TRUE(input) << input.error();
            EXPECT_EQ(input->api_base_url, "https://a");
            EXPECT_EQ(input->session_token, "t");
            EXPECT_EQ(input->desktop_version, "1");
        }
    }
}

}
}
