#pragma once
// Gives the command table's rows their bodies: each feature's commands, wired here and
// nowhere else. The bodies live with their features; this file only adapts arguments.

#include "app/dispatch.hpp"

#include <expected>
#include <string>

namespace nuvra::app {

[[nodiscard]] std::expected<void, std::string> register_command_bodies(CommandDispatcher& dispatcher);

}
