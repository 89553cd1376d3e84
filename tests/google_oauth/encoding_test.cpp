/*
 * Checks the base64url and form codecs against fixed strings, and base64url also by encoding and
 * decoding back. The base64url decoder must refuse text that is not in canonical unpadded form,
 * whereas the form decoder keeps broken escapes as they are.
 */
#include "google_oauth/encoding.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

TEST(Base64Url, RoundTripsEveryLength)
{
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        auto encoded = base64url_encode(bytes);
        EXPECT_EQ(encoded.find('='), std::string::npos);
        EXPECT_EQ(base64url_decode(encoded), bytes) << i;
        // Wraps around the byte range (250, then 287 - 256 = 31), so the data includes bytes
        // outside ASCII.
        bytes.push_back(static_cast<char>(i * 37 + 250));
    }
    // The bits split into 62, 63 and 60, giving both characters that differ from standard base64.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64Url, DecodingIsStrict)
{
    struct Case {
        char const* text;
        bool valid;
    };
    // "QQ" is the byte 0x41 with four spare zero bits; "QR" sets one of those bits.
    Case const cases[] = {
        { "", true },
        { "QQ", true },
        { "QR", false },   // non-zero trailing bits
        { "QQ==", false }, // padding
        { "Q", false },    // impossible length
        { "QUJD", true },
        { "QU+D", false }, // standard alphabet
        { "QU/D", false },
        { "QU D", false },
        { "QUJD\n", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(base64url_decode(c.text).has_value(), c.valid) << c.text;
}

TEST(FormEncoding, EncodesLikeTheUrlStandard)
{
    EXPECT_EQ(form_encode({ { "a b", "x/y+z" }, { "k", "*-._~!" } }), "a+b=x%2Fy%2Bz&k=*-._%7E%21");
    EXPECT_EQ(form_encode({ { "u", "\xc3\xa9" } }), "u=%C3%A9");
}

TEST(FormEncoding, DecodesPairsInOrder)
{
    struct Case {
        char const* text;
        FormFields expected;
    };
    // Empty pairs vanish, a name without "=" gets an empty value, and only the first "=" splits.
    Case const cases[] = {
        { "a=1&b=2", { { "a", "1" }, { "b", "2" } } },
        { "a=x+y%2Fz", { { "a", "x y/z" } } },
        { "st%61te=s", { { "state", "s" } } },
        { "a=%zz%4", { { "a", "%zz%4" } } }, // broken escapes stay literal
        { "&&a&=v&", { { "a", "" }, { "", "v" } } },
        { "a==b", { { "a", "=b" } } },
        { "c=%00", { { "c", std::string(1, '\0') } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(form_decode(c.text), c.expected) << c.text;
}

}
}
