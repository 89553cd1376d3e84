/*
 * Checks the wire layer, in which one wire_shape function per struct lists its members and drives
 * three things: writing with to_json, reading with wire::read, and the description in ShapeOf. The
 * structs here are small samples that between them use plain, nested, computed, re-encoded and
 * omittable members. The order inside shape() matters, since it sets the order of the written
 * members, of the described fields and of the elements in the array form of a record.
 */
#include "support/wire.hpp"

#include <gtest/gtest.h>

namespace nuvra::support::wire {
namespace {

struct Inner {
    std::string name;
    std::optional<std::uint64_t> count;
};

// The type_identity argument carries only the type, so a shape can be asked for without an Inner
// at hand.
constexpr auto wire_shape(std::type_identity<Inner>)
{
    using S = Inner;
    return shape<S>("Inner", member("name", &S::name), member("count", &S::count));
}

struct Outer {
    bool on { false };
    Inner inner;
    std::optional<Inner> spare;
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    float level { 0 };
};

// An encoder replaces the value's own form.
Json half(float const&) { return Json(0.5); }
std::string always(Outer const&) { return "fixed"; }

constexpr auto wire_shape(std::type_identity<Outer>)
{
    using S = Outer;
    // "kind" has no field behind it and comes from calling always(). "name" follows two member
    // pointers, so the inner name is also written at the outer level. "level" goes through half(),
    // which ignores the stored number.
    return shape<S>("Outer", member("on", &S::on), computed("kind", &always), member("name", &S::inner, &Inner::name),
        member("inner", &S::inner), member("spare", &S::spare), member("bytes", &S::bytes), member("ranges", &S::ranges),
        member("level", &S::level, &half));
}

// What a record that is only read needs: text, a count and an optional nested record.
struct Options {
    std::string id;
    std::uint64_t index { 0 };
    std::optional<Inner> extra;
};

constexpr auto wire_shape(std::type_identity<Options>)
{
    using S = Options;
    return shape<S>("Options", member("id", &S::id), member("index", &S::index), member("extra", &S::extra));
}

TEST(Wire, WritesMembersInDeclarationOrderWithAbsentOptionalsNull)
{
    // The level of 0.1 must come out as 0.5, which shows that the encoder was used and not the
    // field.
    Outer value { true, { "a", std::nullopt }, std::nullopt, { 0, 255 }, { { 1, 3 } }, 0.1F };
    EXPECT_EQ(json::dump(to_json(value)),
        R"({"on":true,"kind":"fixed","name":"a","inner":{"name":"a","count":null},"spare":null,"bytes":[0,255],)"
        R"("ranges":[[1,3]],"level":0.5})");
    EXPECT_EQ(json::dump(to_json(std::vector<Inner> { { "b", 2 } })), R"([{"name":"b","count":2}])");
    EXPECT_EQ(json::dump(to_json(std::optional<Inner> {})), "null");
}

TEST(Wire, DescribesEveryMemberForThePage)
{
    auto const& shape = ShapeOf<Outer>::value;
    EXPECT_EQ(shape.name, "Outer");
    std::vector<std::pair<std::string_view, Kind>> fields;
    for (auto const& field : shape.fields)
        fields.emplace_back(field.name, field.type->kind);
    EXPECT_EQ(fields,
        (std::vector<std::pair<std::string_view, Kind>> { { "on", Kind::Bool }, { "kind", Kind::Text }, { "name", Kind::Text },
            { "inner", Kind::Record }, { "spare", Kind::Nullable }, { "bytes", Kind::Bytes }, { "ranges", Kind::List },
            { "level", Kind::Number } }));
    // The addresses are compared, not the contents: a nested record points at the one description
    // of its type. For an optional, that pointer sits one step further down, on the element.
    EXPECT_EQ(shape.fields[3].type->record, &ShapeOf<Inner>::value);
    EXPECT_EQ(shape.fields[4].type->element->record, &ShapeOf<Inner>::value);
    // A list of pairs is a List whose element is a Tuple with one item per half of the pair.
    EXPECT_EQ(shape.fields[6].type->element->kind, Kind::Tuple);
    EXPECT_EQ(shape.fields[6].type->element->items.size(), 2u);
}

// A member left out when absent is not written as null; one of an optional of an optional
// is there and null when only the inner value is absent. Null is a type of its own.
struct Tagged {
    std::string kind;
    std::optional<std::optional<std::uint64_t>> length;
    std::optional<Inner> detail;
};

constexpr auto wire_shape(std::type_identity<Tagged>)
{
    using S = Tagged;
    return shape<S>("Tagged", member("kind", &S::kind), omitted_when_absent("length", &S::length), omitted_when_absent("detail", &S::detail));
}

TEST(Wire, LeavesOutWhatIsOmittedWhenAbsent)
{
    struct Case {
        Tagged value;
        char const* json;
    };
    // In the first row the outer optional is empty, so "length" is left out. In the second the
    // outer one holds an empty inner one, so "length" is written as null.
    for (auto const& c : std::vector<Case> {
             { { "none", std::nullopt, std::nullopt }, R"({"kind":"none"})" },
             { { "unknown", std::optional<std::uint64_t> {}, std::nullopt }, R"({"kind":"unknown","length":null})" },
             { { "both", std::optional<std::uint64_t> { 7 }, Inner { "x", 2 } }, R"({"kind":"both","length":7,"detail":{"name":"x","count":2}})" },
         })
        EXPECT_EQ(to_json(c.value).dump(), c.json);
    auto const& fields = ShapeOf<Tagged>::value.fields;
    EXPECT_FALSE(fields[0].omitted_when_absent);
    EXPECT_TRUE(fields[1].omitted_when_absent);
    EXPECT_EQ(fields[1].type->kind, Kind::Nullable);
    EXPECT_EQ(fields[1].type->element->kind, Kind::Nullable);
    EXPECT_EQ(kType<std::nullptr_t>->kind, Kind::Null);
    EXPECT_EQ(to_json(nullptr), Json(nullptr));
}

TEST(Wire, ReadsARecordOnceAndStrictly)
{
    struct Case {
        char const* why;
        Json value;
        std::optional<std::string> error;
    };
    // An unknown member such as "more" is ignored. The array form goes by position, and only the
    // trailing optional may be left off, hence 2 to 3 elements. The error for a bad nested record
    // is passed up unchanged, without the name of the outer field.
    Case const cases[] = {
        { "object, optional absent", Json { { "id", "r" }, { "index", 2 }, { "more", 1 } }, std::nullopt },
        { "optional null", Json { { "id", "r" }, { "index", 2 }, { "extra", nullptr } }, std::nullopt },
        { "array form, optional left off", Json::array({ "r", 2 }), std::nullopt },
        { "missing member", Json { { "index", 2 } }, "missing field `id`" },
        { "wrong type", Json { { "id", 1 }, { "index", 2 } }, "invalid type: integer for field `id`, expected a string" },
        { "negative count", Json { { "id", "r" }, { "index", -1 } },
            "invalid value: integer `-1`, expected a non-negative integer for field `index`" },
        { "nested record's own error", Json { { "id", "r" }, { "index", 2 }, { "extra", { { "count", 1 } } } }, "missing field `name`" },
        { "short array", Json::array({ "r" }), "invalid length 1, expected struct Options with 2 to 3 elements" },
        { "not a record", Json("r"), "invalid type: string, expected struct Options" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = wire::read<Options>(c.value);
        // An empty error marks the rows that must succeed. They all hold the same id and index and
        // no extra, so one set of checks serves them all.
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->id, "r");
            EXPECT_EQ(read->index, 2u);
            EXPECT_FALSE(read->extra);
        }
    }
    // The table has no row in which the optional record is present and valid, so that case is read
    // here.
    auto nested = wire::read<Options>(Json { { "id", "r" }, { "index", 0 }, { "extra", { { "name", "n" }, { "count", 4 } } } });
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_TRUE(nested->extra);
    EXPECT_EQ(nested->extra->count, 4u);
}

}
}
