/*
 * Feeds whole HTTP request heads to parse_callback and checks whether each yields a code, a denial
 * or a refusal. Helpers build a correct redirect, and most rows change one thing about it, so a
 * row's verdict can be traced to that change. The parser gets the expected Host value and state as
 * arguments, and a code counts only when both match.
 */
#include "google_oauth/callback_request.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

constexpr std::string_view kAddress = "127.0.0.1:53682";
constexpr std::string_view kState = "AbCdEfGhIjKlMnOpQrStUv";

// Host is written first in every request built here. Each line in extra_headers must bring its own
// CRLF, because the final one added here is the blank line that ends the head.
std::string request(std::string_view target, std::string_view extra_headers = "", std::string_view method = "GET",
    std::string_view version = "HTTP/1.1")
{
    return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\nHost: "
        + std::string(kAddress) + "\r\n" + std::string(extra_headers) + "\r\n";
}

// The code goes in unescaped, so callers pass it already percent-encoded. The scope parameter is
// there to show that unknown keys are tolerated when they occur once.
std::string good_target(std::string_view code = "4/0Abc") { return "/oauth/google/callback?state=" + std::string(kState) + "&code=" + std::string(code) + "&scope=email"; }

using Kind = CallbackResult::Kind;

TEST(ParseCallback, TableOfRequests)
{
    struct Case {
        char const* name;
        std::string head;
        Kind expected;
        // Compared only for rows that expect Kind::Code, so the other rows leave it empty.
        std::string code = {};
    };
    std::string many_headers;
    // 31 lines plus the Host header make 32, the most accepted; the row that adds X-Last reaches
    // 33 and is refused.
    for (int i = 0; i < 31; ++i)
        many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    std::string const big_code(4096, 'c');
    // Escapes are decoded before the checks: "4%2F0A%2Bb" yields "4/0A+b", "%09" is refused as a
    // control character, and "st%61te" counts as a second state. Header names match in any case,
    // so "hOsT" is a second Host. The wrong state differs from the right one only in its last
    // letter.
    Case const cases[] = {
        { "the redirect", request(good_target()), Kind::Code, "4/0Abc" },
        { "HTTP/1.0 (curl after a redirect)", request(good_target(), "", "GET", "HTTP/1.0"), Kind::Code, "4/0Abc" },
        { "code with / and + as sent", request(good_target("4%2F0A%2Bb")), Kind::Code, "4/0A+b" },
        { "denied", request("/oauth/google/callback?error=access_denied&state=" + std::string(kState)), Kind::Denied },
        { "content-length 0", request(good_target(), "Content-Length: 0\r\n"), Kind::Code, "4/0Abc" },
        { "32 headers", request(good_target(), many_headers), Kind::Code, "4/0Abc" },
        { "33 headers", request(good_target(), many_headers + "X-Last: v\r\n"), Kind::Refused },
        { "longest code", request(good_target(big_code)), Kind::Code, big_code },
        { "code of 4097 bytes", request(good_target(big_code + "c")), Kind::Refused },
        { "code decoding to a tab", request(good_target("ab%09c")), Kind::Refused },
        { "code decoding to DEL", request(good_target("ab%7Fc")), Kind::Refused },
        { "empty code", request(good_target("")), Kind::Refused },
        { "code and error", request(good_target() + "&error=x"), Kind::Refused },
        { "neither code nor error", request("/oauth/google/callback?state=" + std::string(kState)), Kind::Refused },
        { "state twice", request(good_target() + "&state=" + std::string(kState)), Kind::Refused },
        { "state twice, once escaped", request(good_target() + "&st%61te=" + std::string(kState)), Kind::Refused },
        { "unknown key twice", request(good_target() + "&x=1&x=2"), Kind::Refused },
        { "wrong state", request("/oauth/google/callback?state=AbCdEfGhIjKlMnOpQrStUw&code=x"), Kind::Refused },
        { "no state", request("/oauth/google/callback?code=x"), Kind::Refused },
        { "POST", request(good_target(), "", "POST"), Kind::Refused },
        { "HEAD", request(good_target(), "", "HEAD"), Kind::Refused },
        { "lower-case get", request(good_target(), "", "get"), Kind::Refused },
        { "favicon", request("/favicon.ico"), Kind::Refused },
        { "no query", request("/oauth/google/callback"), Kind::Refused },
        { "longer path", request("/oauth/google/callbackx?state=" + std::string(kState) + "&code=x"), Kind::Refused },
        { "sub-path", request("/oauth/google/callback/x?state=" + std::string(kState) + "&code=x"), Kind::Refused },
        { "fragment", request(good_target() + "#frag"), Kind::Refused },
        { "absolute form", request("http://127.0.0.1:53682" + good_target()), Kind::Refused },
        { "host by name", "GET " + good_target() + " HTTP/1.1\r\nHost: localhost:53682\r\n\r\n", Kind::Refused },
        { "host without port", "GET " + good_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Kind::Refused },
        { "no host", "GET " + good_target() + " HTTP/1.1\r\n\r\n", Kind::Refused },
        { "two hosts", request(good_target(), "hOsT: 127.0.0.1:53682\r\n"), Kind::Refused },
        { "content-length 5 with body", request(good_target(), "Content-Length: 5\r\n") + "hello", Kind::Refused },
        { "content-length 00", request(good_target(), "Content-Length: 00\r\n"), Kind::Refused },
        { "transfer-encoding", request(good_target(), "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", Kind::Refused },
        { "bytes after the head", request(good_target()) + "x", Kind::Refused },
        { "pipelined request", request(good_target()) + request(good_target()), Kind::Refused },
        { "HTTP/2.0", request(good_target(), "", "GET", "HTTP/2.0"), Kind::Refused },
        { "bare LF lines", "GET " + good_target() + " HTTP/1.1\nHost: 127.0.0.1:53682\n\n", Kind::Refused },
        { "head not finished", "GET " + good_target() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n", Kind::Refused },
    };
    for (auto const& c : cases) {
        // The head is passed in full, so a body, a second request or one stray byte after the
        // blank line belongs to the input and leads to refusal.
        auto result = parse_callback(c.head, kAddress, kState);
        EXPECT_EQ(result.kind, c.expected) << c.name;
        if (c.expected == Kind::Code) {
            EXPECT_EQ(result.code, c.code) << c.name;
        }
    }
}

TEST(ParseCallback, HeadOverTheLimitIsRefused)
{
    // Serves only as a length: the request with an X-Pad header that has neither value nor line
    // end.
    auto base = request(good_target(), "X-Pad: ");
    auto pad = [&](std::size_t total) {
        // The finished head is base plus the padding plus the 2 bytes of X-Pad's CRLF, so the
        // padding is total - base.size() - 2. The total must be at least base.size() + 2, or the
        // unsigned subtraction wraps.
        std::string head = request(good_target(), "X-Pad: " + std::string(total - base.size() - 2, 'p') + "\r\n");
        EXPECT_EQ(head.size(), total);
        return head;
    };
    // A head of exactly 8192 bytes still gives its code, and one byte more is refused although
    // nothing else about it changed.
    EXPECT_EQ(parse_callback(pad(8192), kAddress, kState).kind, Kind::Code);
    EXPECT_EQ(parse_callback(pad(8193), kAddress, kState).kind, Kind::Refused);
}

TEST(DigestsEqual, ComparesWholeValues)
{
    EXPECT_TRUE(digests_equal("abc", "abc"));
    EXPECT_FALSE(digests_equal("abc", "abd"));
    // A shared prefix is not enough: values of different length are unequal, also when one of them
    // is empty.
    EXPECT_FALSE(digests_equal("abc", "abcd"));
    EXPECT_FALSE(digests_equal("", "a"));
}

}
}
