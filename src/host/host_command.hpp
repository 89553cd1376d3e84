#pragma once
// A host-namespace command ("plugin:<namespace>|<command>") declared with its dispatch: each
// namespace keeps one table of rows, each row the command's name, the payload members it
// reads, its reply's type and the function that runs it. The namespace's handler finds a
// call's row in that table (a name without one is answered as not found), and the page's map
// (app/host_commands.hpp) writes every row as HostCommands, so a handled name is always
// declared and the page's invoke of it is typed.
//
//     constexpr host::HostParam kOpenUrl[] = { host::required<std::string>("url"), host::optional<std::string>("with") };
//     constexpr HostCommand<Context const&> kCommands[] = {
//         { { "opener", "open_url", kOpenUrl, host::kNullReply }, opener_open_url },
//     };
//
// The members and replies are wire types (support/wire.hpp); a channel member names the type
// of its messages.

#include "host/call.hpp"
#include "support/wire.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace nuvra::host {

struct HostParam {
    std::string_view key;
    support::wire::Type const* type;
    bool optional { false };
    // A page-side channel; `type` is its messages'.
    bool channel { false };
    // The page's type of a member whose accepted forms no wire type describes (a choice of
    // literals or shapes); used instead of `type` in the map.
    std::string_view typescript {};
};

template<typename T>
constexpr HostParam required(std::string_view key)
{
    return { key, support::wire::kType<T> };
}

template<typename T>
constexpr HostParam optional(std::string_view key)
{
    return { key, support::wire::kType<T>, true };
}

template<typename Message>
constexpr HostParam channel(std::string_view key)
{
    return { key, support::wire::kType<Message>, false, true };
}

// An optional member the page writes as `typescript`.
constexpr HostParam optional_choice(std::string_view key, std::string_view typescript)
{
    return { key, nullptr, true, false, typescript };
}

// The reply of a command that answers null.
inline constexpr support::wire::Type const* kNullReply = nullptr;

template<typename T>
inline constexpr support::wire::Type const* kReply = support::wire::kType<T>;

struct HostCommandDecl {
    std::string_view ns;
    std::string_view name;
    std::span<HostParam const> params {};
    support::wire::Type const* result { kNullReply };
};

// A row of a namespace's table: the declaration and what runs a call of it.
template<typename... Args>
struct HostCommand {
    HostCommandDecl decl;
    void (*run)(Args..., Call&&);
};

// The row of `name` in `ns`, or none.
template<typename Row, std::size_t N>
constexpr Row const* find_host_command(Row const (&rows)[N], std::string_view ns, std::string_view name)
{
    for (auto const& row : rows)
        if (row.decl.ns == ns && row.decl.name == name)
            return &row;
    return nullptr;
}

// The declarations of a table, for the map.
template<typename Row, std::size_t N>
constexpr std::array<HostCommandDecl, N> host_command_declarations(Row const (&rows)[N])
{
    std::array<HostCommandDecl, N> out {};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = rows[i].decl;
    return out;
}

// Whether a table names each command once.
template<typename Row, std::size_t N>
consteval bool host_command_names_differ(Row const (&rows)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (rows[i].decl.ns == rows[j].decl.ns && rows[i].decl.name == rows[j].decl.name)
                return false;
    return true;
}

}
