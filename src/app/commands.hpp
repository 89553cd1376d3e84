#pragma once
// Gives every row of the command table the body its definition has (commands/<feature>.cpp).

#include "app/dispatch.hpp"

#include <expected>
#include <string>

namespace nuvra::app {

[[nodiscard]] std::expected<void, std::string> register_command_bodies(CommandDispatcher& dispatcher);

}
