#pragma once
// Strict JSON reading over nlohmann::ordered_json. The library converts freely between
// number kinds and throws on mismatches; these readers never convert silently (2.0 is not
// an integer, -1 is not a u64, "1" is not a number) and report errors as values.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::support::json {

using Json = nlohmann::ordered_json;

enum class Duplicates { Allow,
    Refuse };

// Deepest nesting of arrays and objects any JSON the program reads may have. Copying,
// comparing and writing a value recurse once per level, so a deeper document is refused
// while it is still text.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON document. With Duplicates::Refuse an object holding the same key
// twice is an error (nlohmann keeps the last one silently). Trailing garbage is an error,
// and so is nesting deeper than kMaxDepth.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

// Compact serialization in member order; invalid UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string dump(Json const& value);

// Readers of one member of an object. "missing" and "type" errors name the key.
[[nodiscard]] std::expected<std::string, std::string> read_string(Json const& object, std::string_view key);
[[nodiscard]] std::expected<bool, std::string> read_bool(Json const& object, std::string_view key);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(Json const& object, std::string_view key);
[[nodiscard]] std::expected<std::int64_t, std::string> read_i64(Json const& object, std::string_view key);
[[nodiscard]] std::expected<double, std::string> read_f64(Json const& object, std::string_view key);
// Absent or null gives std::nullopt; any other non-matching type is an error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(Json const& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(Json const& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<bool>, std::string> read_optional_bool(Json const& object, std::string_view key);

// Value-level checks, for arrays and nested values.
[[nodiscard]] std::expected<std::uint64_t, std::string> as_u64(Json const& value);
[[nodiscard]] std::expected<std::uint8_t, std::string> as_byte(Json const& value);

// The JSON type name used in error texts ("string", "integer", "object", …).
[[nodiscard]] std::string_view type_name(Json const& value);

}
