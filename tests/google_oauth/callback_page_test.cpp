/*
 * Checks the small page shown in the browser after the redirect: which texts are accepted, how
 * they are read from JSON, and the complete HTTP response built around them. Texts are escaped on
 * their way into the HTML, so markup in a title appears as plain text. The head is compared as one
 * string, which fixes header order and content.
 */
#include "google_oauth/callback_page.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

CallbackPage english() { return { "en", "Return to Nuvra", "You can close this tab and return to the Nuvra app to continue signing in." }; }

TEST(CallbackPage, ValidityTable)
{
    struct Case {
        char const* name;
        CallbackPage page;
        bool valid;
    };
    // 128 two-byte characters: 256 bytes.
    std::string title256;
    // Limits count bytes, not characters: these 128 characters already fill 256 bytes, and the
    // single "x" added in the next row takes the title to 257.
    for (int i = 0; i < 128; ++i)
        title256 += "\xc3\xa9";
    // Blankness and control characters are judged beyond ASCII: the blank title surrounds a
    // no-break space (C2 A0) with spaces, and the NEL row ends in the control character U+0085 (C2
    // 85).
    Case const cases[] = {
        { "english", english(), true },
        { "french", { "fr", "Retour \xc3\xa0 Nuvra", "Vous pouvez fermer cet onglet." }, true },
        { "title of 256 bytes", { "en", title256, "m" }, true },
        { "title of 257 bytes", { "en", title256 + "x", "m" }, false },
        { "message of 1024 bytes", { "en", "t", std::string(1024, 'm') }, true },
        { "message of 1025 bytes", { "en", "t", std::string(1025, 'm') }, false },
        { "locale de", { "de", "t", "m" }, false },
        { "locale EN", { "EN", "t", "m" }, false },
        { "blank title", { "en", " \xc2\xa0 ", "m" }, false },
        { "empty message", { "en", "t", "" }, false },
        { "line feed in message", { "en", "t", "a\nb" }, false },
        { "NEL in title", { "en", "a\xc2\x85", "m" }, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.page.is_valid(), c.valid) << c.name;
}

TEST(CallbackPage, ReadsOnlyItsThreeMembers)
{
    auto json = support::json::parse(R"({"locale":"fr","title":"T","message":"M","extra":1})");
    ASSERT_TRUE(json.has_value());
    auto page = CallbackPage::from_json(*json);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->locale, "fr");
    // A missing member and, below, a number in place of a string both give no page, whereas the
    // unknown member above is ignored.
    EXPECT_FALSE(CallbackPage::from_json(*support::json::parse(R"({"locale":"fr","title":"T"})")).has_value());
    EXPECT_FALSE(CallbackPage::from_json(*support::json::parse(R"({"locale":"fr","title":1,"message":"M"})")).has_value());
}

TEST(CallbackPage, EscapesInOrder)
{
    // The ampersand has to be replaced first. Done last, it would also hit the one in "&lt;" and
    // turn it into "&amp;lt;".
    EXPECT_EQ(callback_page::escape_html(R"(<b a="x">&'</b>)"), "&lt;b a=&quot;x&quot;&gt;&amp;&#39;&lt;/b&gt;");
    // Text that already looks like an entity is escaped again, so the reader sees exactly what was
    // passed in.
    EXPECT_EQ(callback_page::escape_html("&amp;"), "&amp;amp;");
}

TEST(CallbackPage, ResponseHasTheFixedHeadersAndExactLength)
{
    CallbackPage page { "fr", "Retour <b>à</b> Nuvra", "Vous pouvez fermer cet onglet et revenir à l’application." };
    auto response = page.http_response("200 OK");
    auto split = response.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // Adding 2 keeps the CRLF that ends the last header; the body starts 4 bytes on, after the
    // blank line.
    auto head = response.substr(0, split + 2);
    auto body = response.substr(split + 4);
    // Content-Length must count bytes. The accented letters take two bytes each and the curly
    // apostrophe three, so a character count would be too small and cut the page short.
    EXPECT_EQ(head,
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "Content-Length: "
            + std::to_string(body.size()) + "\r\n");
    EXPECT_EQ(body, page.html());
    EXPECT_NE(body.find("<html lang=\"fr\">"), std::string::npos);
    // The title element gets a middle dot (C2 B7) and the app name appended, while the heading
    // below carries the title alone.
    EXPECT_NE(body.find("<title>Retour &lt;b&gt;à&lt;/b&gt; Nuvra \xc2\xb7 Nuvra</title>"), std::string::npos);
    EXPECT_NE(body.find("<h1>Retour &lt;b&gt;à&lt;/b&gt; Nuvra</h1>"), std::string::npos);
    EXPECT_NE(body.find("<p class=\"wordmark\">Nuvra</p>"), std::string::npos);
    EXPECT_NE(body.find("<p class=\"message\">Vous pouvez fermer"), std::string::npos);
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    EXPECT_EQ(body.rfind("<!doctype html>\n", 0), 0U);

    EXPECT_EQ(page.http_response("400 Bad Request").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0U);
}

}
}
