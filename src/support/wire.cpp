/*
 * Holds the non-template part of reading JSON into C++ values: the templates in wire.hpp pick a
 * reader by member type and call it here. Each reader returns either the value or an error text
 * naming the field. The other functions only word errors about a whole record or an absent member,
 * which the templates hand on to their caller.
 */
#include "support/wire.hpp"

#include <fmt/format.h>

namespace nuvra::support::wire::detail {

namespace {

std::string wrong_type(Json const& value, std::string_view expected, std::string_view field)
{
    return fmt::format("invalid type: {} for field `{}`, expected {}", json::type_name(value), field, expected);
}

}

std::expected<std::string, std::string> read_text(Json const& value, std::string_view field)
{
    if (!value.is_string())
        return std::unexpected(wrong_type(value, "a string", field));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(Json const& value, std::string_view field)
{
    if (!value.is_boolean())
        return std::unexpected(wrong_type(value, "a boolean", field));
    return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_count(Json const& value, std::string_view field)
{
    auto count = json::as_u64(value);
    if (!count)
        return std::unexpected(fmt::format("{} for field `{}`", count.error(), field));
    return *count;
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(Json const& value, std::string_view field)
{
    if (!value.is_array())
        return std::unexpected(wrong_type(value, "a sequence of bytes", field));
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    // The first element that json::as_byte refuses ends the read, so the caller gets its index and
    // never a partly filled vector.
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto byte = json::as_byte(value[i]);
        if (!byte)
            return std::unexpected(fmt::format("{} at index {} of field `{}`", byte.error(), i, field));
        out.push_back(*byte);
    }
    return out;
}

std::string not_a_record(Json const& value, std::string_view shape)
{
    return fmt::format("invalid type: {}, expected struct {}", json::type_name(value), shape);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

// With required 2 and total 3, sizes 2 and 3 give no error, while 1 and 4 are reported as
// expecting 2 to 3 elements. When the bounds are equal, no trailing member can be left off and the
// text names a single number.
std::optional<std::string> bad_length(std::size_t size, std::size_t required, std::size_t total, std::string_view shape)
{
    if (size >= required && size <= total)
        return std::nullopt;
    if (required == total)
        return fmt::format("invalid length {}, expected struct {} with {} elements", size, shape, total);
    return fmt::format("invalid length {}, expected struct {} with {} to {} elements", size, shape, required, total);
}

}
