// The "session-store" namespace end to end: calls as the page sends them, answered from
// the blocking pool, against the real gnome-keyring of a private D-Bus session.

#include "platform/linux/keyring_libsecret.hpp"
#include "platform/keyring_memory.hpp"
#include "platform/keyring_session.hpp"
#include "test_support/skips.hpp"
#include "session_credentials/plugin.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace nuvra::session_credentials {
namespace {

using host::Json;

std::string const kOrigin = "https://api.nuvra.example";
ApprovedOrigins const kOrigins { kOrigin, "https://api.dev.nuvra.example", "https://api.staging.nuvra.example" };

// A reply reduced to success or failure and its JSON. ok is true for a JSON reply alone.
struct Answer {
    bool ok;
    Json value;
};

// Sends one command and waits for its reply, which turns the plugin's asynchronous answer into a
// plain return value. A missing reply or a reply of bytes becomes a failed answer with a marker
// text, so the comparison in the test shows what happened.
Answer call(host::Plugin& plugin, host::AppHandle& app, std::string name, Json args)
{
    testing::CallProbe probe;
    plugin.handle(probe.make(std::move(name), host::Payload(std::move(args))), app);
    auto reply = probe.wait();
    if (!reply)
        return { false, Json("<no reply>") };
    if (auto* ok = std::get_if<host::ReplyJson>(&*reply))
        return { true, ok->value };
    if (auto* error = std::get_if<host::ReplyError>(&*reply))
        return { false, error->value };
    return { false, Json("<bytes>") };
}

// The token is JSON and not a string, so tests can also send null, which deletes, or a number,
// which must be refused.
Json store_args(std::string origin, Json token)
{
    Json args = Json::object();
    args["apiOrigin"] = origin;
    args["token"] = token;
    return args;
}

// Also serves as store arguments without a token key, to test that an absent token acts like null.
Json load_args(std::string origin)
{
    Json args = Json::object();
    args["apiOrigin"] = origin;
    return args;
}

// The namespace runs a call through its table's rows: each declared command is handled (here
// refused for its missing origin), and a name without a row is not found.
TEST(SessionStorePlugin, EveryDeclaredCommandIsHandled)
{
    testing::FakeApp app;
    auto plugin = init({ kOrigins, std::make_shared<platform::MemoryKeyring>(), std::make_shared<AccessLock>() });
    ASSERT_TRUE(plugin.has_value());
    // Without this count the loop below would pass on an empty table.
    ASSERT_EQ(command_declarations().size(), 2u);
    for (auto const& command : command_declarations()) {
        EXPECT_EQ(command.ns, kNamespace);
        auto answer = call(*plugin, app, std::string(command.name), Json::object());
        EXPECT_FALSE(answer.ok);
        // The refusal names the missing key, which shows that the command's own argument reading
        // ran; an unknown name would answer with the not-found text instead.
        EXPECT_NE(answer.value.dump().find("apiOrigin"), std::string::npos) << command.name << ": " << answer.value.dump();
    }
    EXPECT_EQ(call(*plugin, app, "session_credentials_erase", Json::object()).value, Json("command session_credentials_erase not found"));
}

TEST(SessionStorePlugin, ArgumentErrorsAreTheTransportsTexts)
{
    testing::FakeApp app;
    auto keyring = std::make_shared<platform::MemoryKeyring>();
    auto plugin = init({ kOrigins, keyring, std::make_shared<AccessLock>() });
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name, "session-store");

    auto missing = call(*plugin, app, "session_credentials_load", Json::object());
    EXPECT_FALSE(missing.ok);
    // Argument errors are plain strings that name both the argument and the command. Errors from
    // the store itself are objects with a code, as the next test shows.
    EXPECT_EQ(missing.value, Json("invalid args `apiOrigin` for command `session_credentials_load`: command "
                                  "session_credentials_load missing required key apiOrigin"));
    auto wrong = call(*plugin, app, "session_credentials_store", store_args(kOrigin, Json(5)));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value,
        Json("invalid args `token` for command `session_credentials_store`: invalid type: integer, expected a string"));
    // Arguments are read before the keyring is touched, so neither bad call reached it.
    EXPECT_EQ(keyring->calls(), 0U);
}

TEST(SessionStorePlugin, AbsentTokenDeletesAndErrorsAreObjects)
{
    testing::FakeApp app;
    auto keyring = std::make_shared<platform::MemoryKeyring>();
    auto plugin = init({ kOrigins, keyring, std::make_shared<AccessLock>() });
    ASSERT_TRUE(plugin.has_value());

    EXPECT_TRUE(call(*plugin, app, "session_credentials_store", store_args(kOrigin, Json("tok"))).ok);
    EXPECT_EQ(call(*plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json("tok"));
    EXPECT_TRUE(call(*plugin, app, "session_credentials_store", load_args(kOrigin)).ok) << "absent token deletes";
    // After the deletion a load succeeds with null. Nothing stored is a normal answer, which keeps
    // it apart from a failure to read.
    EXPECT_EQ(call(*plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json(nullptr));

    // The origin is checked against the approved list; one outside it gets an error object with a
    // fixed code and message and not the stored value.
    auto refused = call(*plugin, app, "session_credentials_load", load_args("https://evil.example"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(support::json::dump(refused.value),
        R"({"code":"invalid_api_origin","message":"Native session storage requires an approved API origin."})");
}

// Runs the plugin against a real Secret Service. The fixture does not own the session and stored
// items outlast a test, so each test deletes what it stored and leaves the keyring unlocked for
// the next one.
class SessionStoreKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = testing::SecretServiceSession::get();
        // Has to come before the plugin is built and before the session is used. why() gives the
        // reason for the missing session.
        if (!session) {
            NUVRA_SKIP_ONLY_IF_ALLOWED("keyring", "no private Secret Service (gnome-keyring): " + testing::SecretServiceSession::why());
        }
        auto made = init({ kOrigins, std::make_shared<platform::linux_keyring::SecretServiceKeyring>(), nullptr });
        ASSERT_TRUE(made.has_value());
        plugin = std::move(*made);
    }
    // A test that stops early can leave the keyring locked, and the tests after it would then fail
    // for that reason alone. The null check covers a setup that found no session.
    void TearDown() override
    {
        if (session && session->is_locked()) {
            ASSERT_TRUE(session->unlock_default());
        }
    }

    testing::SecretServiceSession* session { nullptr };
    testing::FakeApp app;
    // Empty until SetUp moves the made plugin into it.
    host::Plugin plugin;
};

TEST_F(SessionStoreKeyringTest, RoundTripReplaceAndDelete)
{
    // Starts before the first call, so the check at the end covers every store, load and deletion
    // in this test.
    testing::LogCapture logs;
    // Relies on earlier tests having deleted their item: a leftover would be returned here instead
    // of null.
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json(nullptr));
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json("  first  "))).ok);
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json("  first  "));
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json("second"))).ok);
    // Storing again under the same origin replaces the value, so the load finds the second token
    // and not the first.
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json("second"));
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json(nullptr));
    // Deletes an item that is already gone; this must succeed, so signing out twice is harmless.
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
    EXPECT_TRUE(logs.records().empty()) << "success, a missing item and its deletion are not logged";
}

TEST_F(SessionStoreKeyringTest, ForeignItemsAreRefusedAndKept)
{
    struct Case {
        char const* name;
        std::string bytes;
        char const* code;
    };
    // The first value is valid UTF-8 but holds a control character, which a token may not contain.
    // The second ends in the lead byte of a two-byte sequence with nothing after it, so it cannot
    // be decoded as text at all.
    Case const cases[] = {
        { "control character", "abc\x01", "invalid_session_token" },
        { "not UTF-8", "abc\xc3", "storage_corrupted" },
    };
    for (auto const& c : cases) {
        // Writes past the plugin's own checks, under the service and origin it reads from, as
        // another program could.
        ASSERT_TRUE(session->write_raw(std::string(kKeyringService), kOrigin, c.bytes)) << c.name;
        auto loaded = call(plugin, app, "session_credentials_load", load_args(kOrigin));
        EXPECT_FALSE(loaded.ok) << c.name;
        // The empty default turns a missing code into a failed comparison that prints the case's
        // name.
        EXPECT_EQ(loaded.value.value("code", ""), c.code) << c.name;
    }
    // Deleting works although the stored value cannot be read, so a damaged item does not block
    // signing out.
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
}

TEST_F(SessionStoreKeyringTest, LockedKeyringIsAnErrorNeverSignedOut)
{
    // Stored while the keyring is still unlocked, so the calls below have an item they could
    // return, replace or delete.
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json("kept"))).ok);
    ASSERT_TRUE(session->lock_default());
    // Load, replace and delete must each report denied access. A null from the load would look
    // like no stored session, and the page would treat the user as signed out.
    for (auto const& [name, args] : { std::pair { "session_credentials_load", load_args(kOrigin) },
             std::pair { "session_credentials_store", store_args(kOrigin, Json("new")) },
             std::pair { "session_credentials_store", store_args(kOrigin, Json(nullptr)) } }) {
        auto answer = call(plugin, app, name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value.value("code", ""), "storage_access_denied") << name;
    }
    ASSERT_TRUE(session->unlock_default());
    // The old value is still there, so neither the refused store nor the refused deletion took
    // effect.
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json("kept"));
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
}

TEST_F(SessionStoreKeyringTest, ThePageIsToldWhileAKeyringCallWaitsOnTheUnlockPrompt)
{
    // Done before the keyring calls, because the events below are expected on this app.
    ASSERT_TRUE(plugin.setup(app).has_value());
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json("kept"))).ok);
    EXPECT_TRUE(app.emitted_events().empty()) << "an unlocked keyring asks nothing";
    ASSERT_TRUE(session->lock_default());
    auto answer = call(plugin, app, "session_credentials_load", load_args(kOrigin));
    EXPECT_EQ(answer.value.value("code", ""), "storage_access_denied") << "the prompt ended without unlocking";
    std::vector<Json> told;
    for (auto const& e : app.emitted_events()) {
        EXPECT_EQ(e.event, kUnlockWaitEvent);
        told.push_back(e.payload);
    }
    // Exactly one pair in this order. The closing event comes although the load failed, so a page
    // that shows a waiting notice is also told to take it down.
    EXPECT_EQ(told, (std::vector<Json> { Json { { "waiting", true } }, Json { { "waiting", false } } }));
    ASSERT_TRUE(session->unlock_default());
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
}

TEST_F(SessionStoreKeyringTest, AnUnansweredUnlockPromptDoesNotHoldTheStoreForEver)
{
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json("kept"))).ok);
    // A second plugin whose keyring waits at most 1500 ms for a prompt. The fixture's plugin keeps
    // its own limit and is used for the steps where the keyring is unlocked.
    auto limited = init({ kOrigins, std::make_shared<platform::linux_keyring::SecretServiceKeyring>(std::chrono::milliseconds(1500)), nullptr });
    ASSERT_TRUE(limited.has_value());
    // Stands in for the prompter and leaves prompts unanswered. It must be ready before the
    // keyring is locked, or the first call could meet the real prompter, which ends the prompt by
    // itself.
    testing::SecretServiceSession::SilentPrompter prompter;
    ASSERT_TRUE(prompter.ready()) << "python3-dbusmock could not stand in for the prompter";
    ASSERT_TRUE(session->lock_default());
    // Each call answers the locked-keyring error, so the access lock was released each time.
    for (auto const& [name, args] : { std::pair { "session_credentials_load", load_args(kOrigin) },
             std::pair { "session_credentials_store", store_args(kOrigin, Json(nullptr)) } }) {
        auto answer = call(*limited, app, name, args);
        EXPECT_FALSE(answer.ok) << name;
        // A wait that runs out gives the same code as a refused prompt, so the page needs just one
        // way to handle a locked keyring.
        EXPECT_EQ(answer.value.value("code", ""), "storage_access_denied") << name << " " << answer.value.dump();
    }
    ASSERT_TRUE(session->unlock_default());
    // The deletion that timed out must not have happened, so the token is still readable after the
    // unlock.
    EXPECT_EQ(call(plugin, app, "session_credentials_load", load_args(kOrigin)).value, Json("kept"));
    ASSERT_TRUE(call(plugin, app, "session_credentials_store", store_args(kOrigin, Json(nullptr))).ok);
}

}
}
