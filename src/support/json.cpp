/*
 * Parses JSON text into a value tree and reads typed members out of it, turning mismatches into
 * error texts. parse first scans the raw text for depth, then runs nlohmann's parser with a
 * callback that watches for repeated keys. The read_ functions look a member up through member,
 * check its stored type before converting, and build their errors with missing and wrong_type. The
 * integer rules for unsigned values live in as_u64, which as_byte and the u64 readers build on. No
 * state outlives a call.
 */
#include "support/json.hpp"

#include "support/try.hpp"

#include <fmt/format.h>
#include <set>
#include <vector>

namespace nuvra::support::json {

namespace {

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Names the type found but not the value, for example: invalid type: string for field `n`,
// expected f64.
std::string wrong_type(std::string_view key, Json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {} for field `{}`, expected {}", type_name(value), key, expected);
}

// A value that is not an object gives null just as an absent key does, so the required readers
// report it as a missing field and the optional ones as nullopt. The pointer refers into object
// and is good only while that stays alive and unchanged.
Json const* member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The byte offset at which the text opens its (kMaxDepth + 1)-th nested array or object,
// or nullopt. Brackets inside strings do not count; the scan is flat, one pass, no stack.
std::optional<std::size_t> too_deep_at(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Inside a string only the closing quote matters. A backslash shields exactly one
        // following character, so in "a\"[" the escaped quote does not end the string and the
        // bracket is not counted, while in "a\\" the last quote does end it.
        char const c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            // With kMaxDepth at 128, the 128th open bracket passes and the 129th returns its
            // offset.
            if (++depth > kMaxDepth)
                return i;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned depth round to a huge value.
            // Mismatched brackets are left for the real parser to report.
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

}

std::string_view type_name(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

std::expected<Json, std::string> parse(std::string_view text, Duplicates duplicates)
{
    // This has to come before Json::parse, so that no deeply nested value is ever built.
    if (auto at = too_deep_at(text))
        return std::unexpected(fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, *at));
    // The callback sees each key as it is parsed; a stack of key sets, one per open
    // object, finds repeats without a second pass.
    std::vector<std::set<std::string>> open_objects;
    // Holds the first repeated key. Parsing still runs to the end, so a syntax error anywhere in
    // the text is reported in preference to the duplicate.
    std::string duplicate;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        if (duplicates == Duplicates::Allow)
            return true;
        switch (event) {
        case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
            break;
        default: break;
        }
        // Returning false would make nlohmann drop the element from the result, so even a
        // duplicate is kept here and refused after the parse.
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        if (!duplicate.empty())
            return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
        return value;
    } catch (Json::exception const& e) {
        // The text is copied because what() points into the exception, which ends with this block.
        return std::unexpected(std::string(e.what()));
    }
}

std::string dump(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<std::string, std::string> read_string(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_string())
        return std::unexpected(wrong_type(key, *value, "a string"));
    return value->get<std::string>();
}

std::expected<bool, std::string> read_bool(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_boolean())
        return std::unexpected(wrong_type(key, *value, "a boolean"));
    return value->get<bool>();
}

// nlohmann's parser stores 5 as unsigned and -5 as signed, but a value built in code from an int
// is signed even when positive. Both kinds are therefore accepted, and only a negative number is
// refused. A float such as 2.0 falls through to the type error.
std::expected<std::uint64_t, std::string> as_u64(Json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0)
            return static_cast<std::uint64_t>(v);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected a non-negative integer", v));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected a non-negative integer", type_name(value)));
}

std::expected<std::uint8_t, std::string> as_byte(Json const& value)
{
    auto v = NUVRA_TRY_VALUE(as_u64(value));
    // 255 passes and 256 is refused, so the cast below never truncates.
    if (v > 255)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v));
    return static_cast<std::uint8_t>(v);
}

std::expected<std::uint64_t, std::string> read_u64(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value)
        return std::unexpected(missing(key));
    auto v = as_u64(*value);
    // as_u64 does not know the key, so it is appended here, as in: invalid value: integer `-1`,
    // expected a non-negative integer for field `n`.
    if (!v)
        return std::unexpected(fmt::format("{} for field `{}`", v.error(), key));
    return v;
}

std::expected<std::int64_t, std::string> read_i64(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value)
        return std::unexpected(missing(key));
    // is_number_integer is also true for unsigned values, which need the range check below, so
    // they are excluded here.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        // 9223372036854775807 still fits. One more falls through to the error, where it would
        // otherwise turn negative in the cast.
        if (v <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(v);
    }
    return std::unexpected(wrong_type(key, *value, "i64"));
}

// Integers are accepted too, so 2 reads as 2.0. Beyond 2^53 an integer may be rounded to the
// nearest double.
std::expected<double, std::string> read_f64(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_number())
        return std::unexpected(wrong_type(key, *value, "f64"));
    return value->get<double>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || value->is_null())
        return std::optional<std::string> {};
    if (!value->is_string())
        return std::unexpected(wrong_type(key, *value, "a string"));
    return std::optional<std::string> { value->get<std::string>() };
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || value->is_null())
        return std::optional<std::uint64_t> {};
    // Absent and null are already handled, so read_u64 can fail here only on the value itself.
    auto v = NUVRA_TRY_VALUE(read_u64(object, key));
    return std::optional<std::uint64_t> { v };
}

std::expected<std::optional<bool>, std::string> read_optional_bool(Json const& object, std::string_view key)
{
    auto const* value = member(object, key);
    if (!value || value->is_null())
        return std::optional<bool> {};
    if (!value->is_boolean())
        return std::unexpected(wrong_type(key, *value, "a boolean"));
    return std::optional<bool> { value->get<bool>() };
}

}
