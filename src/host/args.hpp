#pragma once
// Reads a command's parameters from its call in declared order, with the transport's
// exact error texts. The first failing read ends the call with that text.

#include "host/call.hpp"
#include "support/try.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::host {

class ArgReader {
public:
    ArgReader(Call const& call, std::string_view command);

    // A required member decoded by `decode` (which returns the reader's mismatch text).
    template<typename T>
    using Decoder = std::function<std::expected<T, std::string>(Json const&)>;

    template<typename T>
    [[nodiscard]] std::expected<T, std::string> required(std::string_view key, Decoder<T> const& decode) const
    {
        auto value = NUVRA_TRY_VALUE(member(key, /*optional=*/false));
        auto decoded = decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }

    // Absent member or JSON null gives std::nullopt.
    template<typename T>
    [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key, Decoder<T> const& decode) const
    {
        auto value = NUVRA_TRY_VALUE(member(key, /*optional=*/true));
        if (!value || value->is_null())
            return std::optional<T> {};
        auto decoded = decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::optional<T> { std::move(*decoded) };
    }

    [[nodiscard]] std::expected<std::string, std::string> string(std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
    // A channel reference ("__CHANNEL__:<id>") turned into a sender bound to the caller's page.
    [[nodiscard]] std::expected<Channel, std::string> channel(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {detail}"
    [[nodiscard]] std::string invalid(std::string_view key, std::string_view detail) const;

    static std::expected<std::string, std::string> decode_string(Json const& value);
    static std::expected<bool, std::string> decode_bool(Json const& value);

private:
    // The member, nullptr when absent and optional; an error when the payload is bytes or
    // a required member is missing.
    [[nodiscard]] std::expected<Json const*, std::string> member(std::string_view key, bool optional) const;

    Call const& m_call;
    std::string m_command;
};

}
