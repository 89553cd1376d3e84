#include "support/http/header_rules.hpp"
#include "support/http/transport.hpp"
#include "support/http/url_policy.hpp"
#include "support/http_fake_service.hpp"
#include "test_support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace nuvra::support::http {
namespace {

using testing::FakeService;
using testing::sha256_hex;
using Json = support::json::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class TransportTest : public testing::FakeServiceTest {
protected:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto created = Transport::create(s_fake->settings());
        ASSERT_TRUE(created) << created.error();
        transport = *created;
    }

    std::string url(std::string_view path) const { return s_fake->origin() + std::string(path); }
    Json only_entry() const
    {
        auto log = s_fake->log();
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? Json::object() : log[0];
    }

    std::shared_ptr<Transport> transport;
};

TEST_F(TransportTest, SendsExactlyTheGivenHeadersAndNoLibraryDefaults)
{
    std::string host = fmt::format("localhost:{}", s_fake->port());
    struct Case {
        char const* name;
        std::string method;
        Headers headers;
        std::optional<std::string> body;
        Pairs expected;
    };
    std::string big(1536 * 1024, 'a'); // above libcurl's threshold for Expect: 100-continue
    std::vector<Case> cases = {
        { "get without headers", "GET", {}, std::nullopt, { { "Host", host } } },
        { "get with headers in order", "GET", { { "X-B", "2" }, { "x-a", "1" } }, std::nullopt, { { "Host", host }, { "X-B", "2" }, { "x-a", "1" } } },
        { "post without content type", "POST", { { "X-A", "1" } }, std::string("{}"), { { "Host", host }, { "X-A", "1" }, { "Content-Length", "2" } } },
        { "large put", "PUT", {}, big, { { "Host", host }, { "Content-Length", std::to_string(big.size()) } } },
        { "empty value kept", "POST", { { "X-Empty", "" } }, std::string(), { { "Host", host }, { "X-Empty", "" }, { "Content-Length", "0" } } },
        { "own content type and accept", "POST", { { "Accept", "application/json" }, { "Content-Type", "application/json" } }, std::string("[]"),
            { { "Host", host }, { "Accept", "application/json" }, { "Content-Type", "application/json" }, { "Content-Length", "2" } } },
        { "delete without body", "DELETE", { { "X-A", "1" } }, std::nullopt, { { "Host", host }, { "X-A", "1" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        s_fake->reset();
        auto answer = transport->send({ c.method, url("/probe"), c.headers, c.body });
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 404);
        auto entry = only_entry();
        EXPECT_EQ(entry["method"], c.method);
        EXPECT_EQ(FakeService::raw_headers(entry), c.expected);
        EXPECT_EQ(entry["bodySha256"], sha256_hex(c.body.value_or("")));
    }
}

TEST_F(TransportTest, ReturnsRedirectsWithoutFollowingThem)
{
    s_fake->fault({ { "match", { { "path", "/moved" } } },
        { "action", { { "status", 302 }, { "headers", { { "location", url("/elsewhere") } } }, { "text", "" } } } });
    auto answer = transport->send({ "GET", url("/moved"), {}, std::nullopt });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(s_fake->log().size(), 1u);
}

TEST_F(TransportTest, FailuresAreClassifiedAndNeverEchoSecrets)
{
    std::string const secret_query = "X-Signature=TOPSECRETSIGNATURE";
    std::string const secret_header = "tok-SECRET-123456";
    s_fake->fault({ { "rules",
        Json::array({
            { { "match", { { "path", "/stall" } } }, { "action", { { "stall", true } } } },
            { { "match", { { "path", "/reset" } } }, { "action", { { "reset", true } } } },
            { { "match", { { "path", "/big" } } }, { "action", { { "status", 200 }, { "bodyBytes", 2 * 1024 * 1024 } } } },
            { { "match", { { "path", "/cut" } } }, { "action", { { "status", 200 }, { "text", "{\"status\":\"recording\"}" }, { "truncateAfterBytes", 4 } } } },
        }) } });
    auto untrusting = Transport::create(Settings {});
    ASSERT_TRUE(untrusting);
    struct Case {
        char const* name;
        std::shared_ptr<Transport> via;
        std::string url;
        ErrorKind kind;
    };
    std::vector<Case> cases = {
        { "stall", transport, url("/stall?") + secret_query, ErrorKind::Timeout },
        { "reset", transport, url("/reset?") + secret_query, ErrorKind::Transfer },
        { "oversized", transport, url("/big?") + secret_query, ErrorKind::TooLarge },
        { "truncated", transport, url("/cut?") + secret_query, ErrorKind::Transfer },
        { "untrusted certificate", *untrusting, url("/x?") + secret_query, ErrorKind::Tls },
        { "nothing listening", transport, "https://127.0.0.1:1/x?" + secret_query, ErrorKind::Connect },
        { "file url", transport, "file:///etc/hostname?" + secret_query, ErrorKind::UrlRefused },
        { "plain http to a remote host", transport, "http://example.com/x?" + secret_query, ErrorKind::UrlRefused },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto began = std::chrono::steady_clock::now();
        // Only the stall may reach the time-out; the others get room for a loaded machine.
        auto timeout = c.kind == ErrorKind::Timeout ? std::chrono::milliseconds(700) : std::chrono::milliseconds(20000);
        auto answer = c.via->send({ "GET", c.url, { { "x-session-token", secret_header } }, std::nullopt }, { timeout, std::nullopt, 1024 * 1024 });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
        EXPECT_EQ(answer.error().message.find("TOPSECRET"), std::string::npos) << answer.error().message;
        EXPECT_EQ(answer.error().message.find("SECRET-123456"), std::string::npos) << answer.error().message;
        if (c.kind == ErrorKind::Timeout)
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    }
}

TEST_F(TransportTest, RefusesUnsendableHeadersBeforeConnecting)
{
    auto answer = transport->send({ "GET", url("/x"), { { "x-session-token", "abc\ndef" } }, std::nullopt });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(answer.error().message.find("abc"), std::string::npos);
    auto bad_method = transport->send({ "GE T", url("/x"), {}, std::nullopt });
    ASSERT_FALSE(bad_method);
    EXPECT_EQ(bad_method.error().kind, ErrorKind::InvalidRequest);
    EXPECT_TRUE(s_fake->log().empty());
}

TEST_F(TransportTest, StreamsBodiesToASink)
{
    s_fake->fault({ { "match", { { "path", "/file" } } }, { "action", { { "status", 200 }, { "bodyBytes", 300000 } } } });
    std::size_t streamed = 0;
    auto answer = transport->send({ "GET", url("/file"), {}, std::nullopt }, {}, [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
    });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(streamed, 300000u);
    EXPECT_TRUE(answer->body.empty());
    auto refused = transport->send({ "GET", url("/file"), {}, std::nullopt }, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Transfer);
}

TEST(TransportSettings, TestCaFileComesFromTheEnvironment)
{
    testing::TempDir dir;
    auto file = dir.path() / "ca.pem";
    std::ofstream(file) << "not really a certificate\n";
    {
        testing::ScopedEnv env("NUVRA_TEST_CA_FILE", file.c_str());
        EXPECT_EQ(Settings::from_environment().ca_file, file);
    }
    {
        testing::ScopedEnv env("NUVRA_TEST_CA_FILE", "");
        EXPECT_FALSE(Settings::from_environment().ca_file);
    }
    auto missing = Transport::create(Settings { dir.path() / "absent.pem" });
    EXPECT_FALSE(missing);
}

TEST(UrlPolicy, AllowsHttpsAndLoopbackHttpOnly)
{
    struct Case {
        char const* url;
        std::optional<Scheme> scheme;
    };
    Case cases[] = {
        { "https://api.example.com/api/v3/", Scheme::Https },
        { "HTTPS://api.example.com", Scheme::Https },
        { "https://bucket.example.com/k?X-Amz-Signature=abc", Scheme::Https },
        { "http://localhost:8443/x", Scheme::LoopbackHttp },
        { "http://127.0.0.1:9/x", Scheme::LoopbackHttp },
        { "http://127.255.1.2/", Scheme::LoopbackHttp },
        { "http://[::1]:80/", Scheme::LoopbackHttp },
        { "http://example.com/", std::nullopt },
        { "http://127.0.0.1.example.com/", std::nullopt },
        { "http://localhost.example.com/", std::nullopt },
        { "http://128.0.0.1/", std::nullopt },
        { "file:///etc/passwd", std::nullopt },
        { "ftp://example.com/f", std::nullopt },
        { "https://user:pass@example.com/", std::nullopt },
        { "https://example.com/a b", std::nullopt },
        { "//example.com/x", std::nullopt },
        { "not a url", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = check_url(c.url);
        ASSERT_EQ(target.has_value(), c.scheme.has_value()) << (target ? "" : target.error());
        if (target)
            EXPECT_EQ(target->scheme, *c.scheme);
        else
            EXPECT_EQ(target.error().find("pass"), std::string::npos);
    }
    EXPECT_EQ(without_query("https://h/p/x?sig=1#f"), "https://h/p/x");
}

TEST(HeaderRules, ValuesNamesMethodsAndStatusTexts)
{
    EXPECT_TRUE(check_header_value("a\tb \x80\xff"));
    for (char c : { '\0', '\x08', '\n', '\r', '\x1f', '\x7f' }) {
        std::string value = std::string("secret") + c;
        auto checked = check_header_value(value);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().find("secret"), std::string::npos);
    }
    EXPECT_TRUE(check_header_name("x-amz-meta_1"));
    EXPECT_FALSE(check_header_name(""));
    EXPECT_FALSE(check_header_name("bad name"));
    EXPECT_FALSE(check_header_name("colon:"));
    EXPECT_TRUE(check_method("put"));
    EXPECT_FALSE(check_method("P UT"));
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(302), "302 Found");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599");
}

TEST(HeaderRules, SortedHeaderSetOrdersByNameAndKeepsTheLaterOfCaseTwins)
{
    auto set = sorted_header_set({ { "x-b", "2" }, { "Content-Type", "a" }, { "a", "1" }, { "content-type", "b" } });
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (Pairs { { "Content-Type", "b" }, { "a", "1" }, { "x-b", "2" } }));
    auto bad_name = sorted_header_set({ { "bad name", "v" } });
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().part, HeaderSetError::Part::Name);
    auto bad_value = sorted_header_set({ { "ok", "v\r\nx: y" } });
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error().part, HeaderSetError::Part::Value);
}

TEST(HeaderRules, RedactRemovesSecretsAndUrlQueries)
{
    std::vector<std::string> secrets = { "tok-123456", "ab" };
    EXPECT_EQ(redact("failed for tok-123456 at https://h/p?sig=1&x=2 now", secrets), "failed for [redacted] at https://h/p now");
    EXPECT_EQ(redact("ab stays: too short to redact", secrets), "ab stays: too short to redact");
}

}
}
