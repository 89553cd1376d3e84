/*
 * Checks the strict JSON helpers in both directions. json::parse turns text into a document or an
 * error, the read_* and as_byte functions then take a typed value out of it or refuse, and dump
 * writes a document back to text. Refusals come back as values, so the tests look at has_value()
 * or error(). Each test builds its own documents and shares nothing with the others.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace json = nuvra::support::json;

TEST(StrictJson, ParseRefusesDuplicateKeysAtAnyDepthUnlessAllowed)
{
    struct Case {
        char const* text;
        bool ok;
    };
    // Names must differ only within one object: the two array elements may each have an "a", and
    // "b" may appear at two levels. Empty text and text after the closing brace are refused as
    // well.
    Case const cases[] = {
        { R"({"a":1,"b":2})", true },
        { R"({"a":1,"a":2})", false },
        { R"({"x":{"a":1,"a":2}})", false },
        { R"([{"a":1},{"a":2}])", true },
        { R"({"a":{"b":1},"b":2})", true },
        { R"({"a":1} trailing)", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text;
    EXPECT_TRUE(json::parse(R"({"a":1,"a":2})", json::Duplicates::Allow).has_value());
}

TEST(StrictJson, NestingPastTheLimitIsRefusedBeforeAnyValueIsBuilt)
{
    auto nested = [](std::size_t depth, char open, char close, std::string const& inner = "") {
        return std::string(depth, open) + inner + std::string(depth, close);
    };
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, '[', ']')).has_value());
    // Brackets inside strings (escaped quotes included) are text, not nesting.
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, '[', ']', R"("\"[[[[{{{{")")).has_value());
    std::string objects;
    for (std::size_t i = 0; i < json::kMaxDepth; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(json::kMaxDepth, '}');
    EXPECT_TRUE(json::parse(objects).has_value());

    struct Case {
        std::string text;
        std::size_t at;
    };
    // The offset is that of the first bracket too many, counted from zero: 129 brackets fail at
    // byte 128. In the second row the object is level 1 and its first bracket sits at byte 5, so
    // the 128th bracket is level 129, at byte 5 + 127 = 132.
    Case const cases[] = {
        { nested(json::kMaxDepth + 1, '[', ']'), json::kMaxDepth },
        { R"({"a":)" + nested(json::kMaxDepth, '[', ']') + "}", 5 + json::kMaxDepth - 1 },
        // Unbalanced and a million deep: refused on the way in, nothing recursive runs.
        { std::string(1'000'000, '['), json::kMaxDepth },
        { R"({"cmd":"x","args":)" + nested(1'000'000, '[', ']') + "}", 18 + json::kMaxDepth - 1 },
    };
    for (auto const& c : cases) {
        auto parsed = json::parse(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
        EXPECT_EQ(parsed.error(), "nesting deeper than 128 levels at byte " + std::to_string(c.at)) << c.text.substr(0, 40);
    }
}

TEST(StrictJson, IntegerReadersNeverConvertSilently)
{
    // "f" is a whole number but written as a float, so read_u64 refuses it. "big" is 2^64 - 1,
    // which fits u64 but not i64.
    auto doc = json::parse(R"({"u":5,"neg":-1,"f":2.0,"s":"3","big":18446744073709551615,"b":true})").value();
    EXPECT_EQ(json::read_u64(doc, "u").value(), 5u);
    EXPECT_EQ(json::read_u64(doc, "big").value(), 18446744073709551615ull);
    for (char const* key : { "neg", "f", "s", "b", "absent" })
        EXPECT_FALSE(json::read_u64(doc, key).has_value()) << key;
    EXPECT_EQ(json::read_i64(doc, "neg").value(), -1);
    EXPECT_FALSE(json::read_i64(doc, "big").has_value());
    EXPECT_EQ(json::read_f64(doc, "f").value(), 2.0);
}

TEST(StrictJson, OptionalReadersTreatNullAsAbsentButRefuseOtherTypes)
{
    auto doc = json::parse(R"({"n":null,"s":"x","i":1})").value();
    // The outer result says whether the read succeeded, the inner optional whether there was a
    // string.
    EXPECT_EQ(json::read_optional_string(doc, "n").value(), std::nullopt);
    EXPECT_EQ(json::read_optional_string(doc, "absent").value(), std::nullopt);
    EXPECT_EQ(json::read_optional_string(doc, "s").value(), "x");
    EXPECT_FALSE(json::read_optional_string(doc, "i").has_value());
    EXPECT_EQ(json::read_string(doc, "absent").error(), "missing field `absent`");
}

TEST(StrictJson, ByteValuesAreZeroTo255)
{
    EXPECT_EQ(json::as_byte(json::Json(255)).value(), 255);
    EXPECT_FALSE(json::as_byte(json::Json(256)).has_value());
    EXPECT_FALSE(json::as_byte(json::Json(-1)).has_value());
    EXPECT_FALSE(json::as_byte(json::Json(1.5)).has_value());
}

TEST(StrictJson, DumpIsCompactInMemberOrderAndSurvivesBadUtf8)
{
    // "z" goes in before "a", so sorting the members would change the text.
    json::Json doc;
    doc["z"] = 1;
    doc["a"] = "b";
    EXPECT_EQ(json::dump(doc), R"({"z":1,"a":"b"})");
    EXPECT_NO_THROW(json::dump(json::Json(std::string("\xff"))));
}
