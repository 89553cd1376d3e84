// Token rules, origin rules, the order of checks and the error mapping of the session
// store, over a counting in-memory keyring.

#include "platform/keyring_memory.hpp"
#include "session_credentials/session_store.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace nuvra::session_credentials {
namespace {

ApprovedOrigins const kOrigins { "https://api.nuvra.example", "https://api.dev.nuvra.example",
    "https://api.staging.nuvra.example" };

struct TokenCase {
    char const* name;
    std::string token;
    bool valid;
};

TEST(ValidateToken, AcceptsSurroundingSpacesRefusesBlankAndControls)
{
    TokenCase const cases[] = {
        { "plain", "abc123", true },
        { "spaces around are kept", "  abc  ", true },
        { "inner space", "a b", true },
        { "non-ASCII letters", "jeton-\xc3\xa9t\xc3\xa9", true },
        { "BOM only is not Unicode white space", "\xef\xbb\xbf", true },
        { "empty", "", false },
        { "spaces only", "    ", false },
        { "NBSP only", "\xc2\xa0\xc2\xa0", false },
        { "ideographic space only", "\xe3\x80\x80", false },
        { "line feed", "abc\ndef", false },
        { "tab", "abc\tdef", false },
        { "trailing carriage return", "abc\r", false },
        { "NUL", std::string("ab\0c", 4), false },
        { "DEL", "abc\x7f", false },
        { "NEL (U+0085)", "abc\xc2\x85", false },
        { "U+009F", "abc\xc2\x9f", false },
        { "invalid UTF-8", "abc\xff", false },
        { "overlong encoding", "\xc0\xaf", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(validate_token(c.token), c.valid) << c.name;
}

class SessionStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();
    std::shared_ptr<AccessLock> lock = std::make_shared<AccessLock>();
    SessionStore store { kOrigins, keyring, lock };
};

TEST_F(SessionStoreTest, OriginsMustMatchByteForByte)
{
    struct Case {
        char const* origin;
        bool approved;
    };
    Case const cases[] = {
        { "https://api.nuvra.example", true },
        { "https://api.staging.nuvra.example", true },
        { "https://api.nuvra.example/", false },
        { "https://API.nuvra.example", false },
        { "https://api.nuvra.example:443", false },
        { "https://api.nuvra.example/api", false },
        { "http://api.nuvra.example", false },
        { " https://api.nuvra.example", false },
        { "", false },
    };
    for (auto const& c : cases) {
        auto before = keyring->calls();
        auto loaded = store.load(c.origin);
        if (c.approved) {
            EXPECT_TRUE(loaded.has_value()) << c.origin;
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.origin;
            EXPECT_EQ(loaded.error(), CredentialError::InvalidApiOrigin) << c.origin;
            EXPECT_EQ(keyring->calls(), before) << "a refused origin never reaches the keyring: " << c.origin;
        }
    }
}

TEST_F(SessionStoreTest, RefusedArgumentsNeverTouchTheKeyring)
{
    struct Case {
        char const* name;
        std::string origin;
        std::optional<std::string> token;
        CredentialError expected;
    };
    Case const cases[] = {
        { "bad token", "https://api.nuvra.example", "a\tb", CredentialError::InvalidSessionToken },
        { "bad origin", "https://evil.example", "token", CredentialError::InvalidApiOrigin },
        { "bad origin, delete", "https://evil.example", std::nullopt, CredentialError::InvalidApiOrigin },
        { "both bad: the token is reported", "https://evil.example", " ", CredentialError::InvalidSessionToken },
    };
    for (auto const& c : cases) {
        auto stored = store.store(c.origin, c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
        ASSERT_FALSE(stored.has_value()) << c.name;
        EXPECT_EQ(stored.error(), c.expected) << c.name;
    }
    EXPECT_EQ(keyring->calls(), 0U);
}

TEST_F(SessionStoreTest, StoresExactlyAsGivenAndDeletes)
{
    std::string const origin = "https://api.nuvra.example";
    ASSERT_TRUE(store.store(origin, "  tok en  ").has_value());
    EXPECT_EQ(keyring->secret(std::string(kKeyringService), origin), "  tok en  ");
    auto label = keyring->label(std::string(kKeyringService), origin);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->find("tok"), std::string::npos) << "the label never carries the token";
    EXPECT_EQ(store.load(origin)->value_or(""), "  tok en  ");

    ASSERT_TRUE(store.store(origin, std::nullopt).has_value());
    EXPECT_FALSE(store.load(origin)->has_value());
    EXPECT_TRUE(store.store(origin, std::nullopt).has_value()) << "deleting a missing item succeeds";
}

TEST_F(SessionStoreTest, UnusableStoredValuesAreReportedAndLeftInPlace)
{
    struct Case {
        char const* name;
        std::string stored;
        CredentialError expected;
    };
    Case const cases[] = {
        { "control character", "abc\ndef", CredentialError::InvalidSessionToken },
        { "blank", "   ", CredentialError::InvalidSessionToken },
        { "empty", "", CredentialError::InvalidSessionToken },
        { "not UTF-8", "abc\xff\xfe", CredentialError::StorageCorrupted },
    };
    std::string const origin = "https://api.dev.nuvra.example";
    for (auto const& c : cases) {
        keyring->seed(std::string(kKeyringService), origin, c.stored);
        auto loaded = store.load(origin);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error(), c.expected) << c.name;
        EXPECT_EQ(keyring->secret(std::string(kKeyringService), origin), c.stored) << c.name;
    }
}

TEST_F(SessionStoreTest, KeyringFailuresMapToStorageCodes)
{
    struct Case {
        platform::KeyringError failure;
        CredentialError expected;
    };
    Case const cases[] = {
        { platform::KeyringError::AccessDenied, CredentialError::StorageAccessDenied },
        { platform::KeyringError::Corrupted, CredentialError::StorageCorrupted },
        { platform::KeyringError::Unavailable, CredentialError::StorageUnavailable },
    };
    for (auto const& c : cases) {
        keyring->fail_with(c.failure);
        auto loaded = store.load("https://api.nuvra.example");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), c.expected);
        auto stored = store.store("https://api.nuvra.example", "token");
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.expected);
        auto removed = store.store("https://api.nuvra.example", std::nullopt);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), c.expected);
    }
}

TEST_F(SessionStoreTest, PoisonedLockIsUnavailableForGood)
{
    lock->poison();
    auto loaded = store.load("https://api.nuvra.example");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), CredentialError::StorageUnavailable);
    auto stored = store.store("https://api.nuvra.example", "a\nb");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), CredentialError::StorageUnavailable) << "the lock is taken before any check";
    EXPECT_EQ(keyring->calls(), 0U);
}

TEST_F(SessionStoreTest, FailuresLogTheCodeOnly)
{
    testing::LogCapture logs;
    std::string const token = "secret-token-value";
    keyring->fail_with(platform::KeyringError::AccessDenied);
    (void)store.store("https://api.nuvra.example", token);
    (void)store.store("https://evil.example", token);
    keyring->fail_with(std::nullopt);
    (void)store.load("https://api.nuvra.example");

    auto records = logs.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].logger, "nuvra_desktop_lib::session_credentials");
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message, "Native session storage failed: storage_access_denied");
    EXPECT_EQ(records[1].message, "Native session storage failed: invalid_api_origin");
    for (auto const& r : records) {
        EXPECT_EQ(r.message.find(token), std::string::npos);
        EXPECT_EQ(r.message.find("example"), std::string::npos);
    }
}

TEST(CredentialErrorJson, IsExactlyCodeThenMessage)
{
    auto value = to_json(CredentialError::InvalidApiOrigin);
    EXPECT_EQ(support::json::dump(value),
        R"({"code":"invalid_api_origin","message":"Native session storage requires an approved API origin."})");
    EXPECT_EQ(support::json::dump(to_json(CredentialError::InvalidSessionToken)),
        R"({"code":"invalid_session_token","message":"Native session storage requires a non-empty session token without control characters."})");
}

}
}
