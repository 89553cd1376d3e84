/*
 * Checks the function that turns free text into a single line of limited length. It collapses
 * whitespace and control characters, trims the ends, and cuts at a byte limit without splitting a
 * character. Text that is blank or not valid UTF-8 yields no value.
 */
#include "host/one_line_text.hpp"

#include <gtest/gtest.h>

using namespace nuvra;

namespace {
// Counted in bytes, not characters, so accented text reaches it sooner.
constexpr std::size_t kCap = 40;
}

TEST(OneLineText, MakesOneTrimmedLine)
{
    struct Case {
        char const* name;
        std::string text;
        std::string said;
    };
    // The control character row gives its length of 6, because the text would otherwise end at the
    // embedded NUL. The final 7F also becomes a space and is then trimmed, leaving "a b c".
    std::vector<Case> const cases {
        { "plain", "Capture started.", "Capture started." },
        { "French typography kept", "Capture démarrée\u202f!", "Capture démarrée\u202f!" },
        { "ends trimmed", "  \tCapture stopped.\n", "Capture stopped." },
        { "inner runs and line breaks become one space", "Audio\n\n  is being\tlost.", "Audio is being lost." },
        { "a four-byte character", "Micro \U0001F399", "Micro \U0001F399" },
        { "control characters are spaces", std::string("a\0b\x1b"
                                                       "c\x7f",
                                               6),
            "a b c" },
    };
    for (auto const& c : cases) {
        auto said = host::one_line_text(c.text, kCap);
        ASSERT_TRUE(said.has_value()) << c.name;
        EXPECT_EQ(*said, c.said) << c.name;
    }
}

TEST(OneLineText, RefusesABlankTextAndBrokenUtf8)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // Broken text is refused whole, not repaired: a character cut off at the very end is enough,
    // even though everything before it is readable.
    std::vector<Case> const cases {
        { "empty", "" },
        { "spaces", " " },
        { "line breaks and tabs", "\n\t\r" },
        { "NULs", std::string("\0\0", 2) },
        { "a stray continuation byte", "Save \x80" },
        { "a cut two-byte character", "Enregistrer l\xc3" },
        { "an overlong slash", "a\xc0\xafb" },
        { "a surrogate", "a\xed\xa0\x80b" },
        { "past U+10FFFF", "a\xf4\x90\x80\x80b" },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(host::one_line_text(c.text, kCap).has_value()) << c.name;
}

TEST(OneLineText, CutsALongTextBetweenCharacters)
{
    auto const cap = kCap;
    struct Case {
        char const* name;
        std::string text;
        std::size_t said_bytes;
    };
    // "é" is two bytes, "€" three: placed across the cap they must go whole or not at all.
    std::vector<Case> const cases {
        { "exactly the cap", std::string(cap, 'a'), cap },
        { "one byte over", std::string(cap + 1, 'a'), cap },
        { "a two-byte character across the cap", std::string(cap - 1, 'a') + "é", cap - 1 },
        { "a three-byte character across the cap", std::string(cap - 2, 'a') + "€" + "bbb", cap - 2 },
        { "a three-byte character ending at the cap", std::string(cap - 3, 'a') + "€" + "bbb", cap },
        { "a space at the cut is not kept", std::string(cap - 1, 'a') + " bbbb", cap - 1 },
        { "a whole book", std::string(1 << 20, 'x'), cap },
    };
    for (auto const& c : cases) {
        auto said = host::one_line_text(c.text, kCap);
        ASSERT_TRUE(said.has_value()) << c.name;
        EXPECT_EQ(said->size(), c.said_bytes) << c.name;
        // The result must be a plain prefix of the input, so no ellipsis is added. This holds
        // because none of these texts starts with whitespace or contains a run to collapse before
        // the cut.
        EXPECT_TRUE(c.text.starts_with(*said)) << c.name;
    }
}
