#pragma once
// The page's map of the command table (web/src/lib/desktop/commands.generated.ts): every
// command's name, payload members and reply type, so the page's invoke is checked against
// the table. `nuvra-commands --typescript` writes it; a test fails when the checked-in copy
// differs.

#include "app/command_definition.hpp"
#include "app/host_commands.hpp"
#include "app/host_events.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::app {

// Where the generated map lives, from the repository root.
inline constexpr std::string_view kCommandMapPath = "web/src/lib/desktop/commands.generated.ts";

// The map of these definitions, events and host commands (the table's and the host's by
// default).
[[nodiscard]] std::string command_map_typescript(std::span<CommandDef const> definitions = command_definitions(),
    std::span<host::EventDecl const> events = kHostEvents, std::span<host::HostCommandDecl const> commands = host_commands());

// Replaces the file with the map at once (written beside it, then renamed over it).
[[nodiscard]] std::expected<void, std::string> write_command_map(std::filesystem::path const& file, std::string const& map);

// A parameter as the map's comments write it: "app", "key=StateType", "key:text",
// "key:bool", "key:RecordName", the same with "?" when optional, "key:channel", "raw".
[[nodiscard]] std::string param_notation(ParamSpec const& param);
// "json", "null" or "bytes".
[[nodiscard]] std::string_view reply_name(ReplyKind kind);

}
