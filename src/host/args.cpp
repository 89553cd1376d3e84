/*
 * Turns the JSON payload of one command call into typed values, or into the error text to report.
 * A typed read finds its member through member(), runs a decoder on it and lets invalid() wrap a
 * mismatch with the key and command; channel() starts from a string read and builds a sender from
 * it. The reader keeps a reference to the call, so the call must outlive it.
 */
#include "host/args.hpp"

#include "support/json.hpp"
#include "support/try.hpp"

#include <charconv>
#include <fmt/format.h>

namespace nuvra::host {

ArgReader::ArgReader(Call const& call, std::string_view command)
    : m_call(call)
    , m_command(command)
{
}

std::string ArgReader::invalid(std::string_view key, std::string_view detail) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, detail);
}

std::expected<Json const*, std::string> ArgReader::member(std::string_view key, bool optional) const
{
    auto const* json = std::get_if<Json>(&m_call.payload);
    if (!json)
        return std::unexpected(invalid(key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    // A JSON payload that is not an object counts as having no members: an optional read gets
    // nullptr, a required one the missing-key error. A found member is returned as a pointer into
    // the payload, not a copy.
    if (json->is_object()) {
        if (auto it = json->find(key); it != json->end())
            return &*it;
    }
    if (optional)
        return nullptr;
    return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
}

std::expected<std::string, std::string> ArgReader::decode_string(Json const& value)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", support::json::type_name(value)));
    return value.get<std::string>();
}

std::expected<bool, std::string> ArgReader::decode_bool(Json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", support::json::type_name(value)));
    return value.get<bool>();
}

std::expected<std::string, std::string> ArgReader::string(std::string_view key) const
{
    return required<std::string>(key, decode_string);
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) const
{
    return optional<std::string>(key, decode_string);
}

std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const { return required<bool>(key, decode_bool); }

std::expected<Channel, std::string> ArgReader::channel(std::string_view key) const
{
    auto text = NUVRA_TRY_VALUE(string(key));
    std::string_view rest(text);
    std::uint64_t id = 0;
    bool ok = rest.starts_with(kChannelPrefix);
    if (ok) {
        rest.remove_prefix(kChannelPrefix.size());
        // The number must run to the very end of the text: "__CHANNEL__:7" gives id 7, while
        // "__CHANNEL__:7x", an empty id, a minus sign or a value beyond 64 bits is refused.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        ok = !rest.empty() && ec == std::errc {} && end == rest.data() + rest.size();
    }
    if (!ok || !m_call.channels)
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text, kChannelPrefix));
    return Channel(m_call.channels, m_call.page_generation, id);
}

}
