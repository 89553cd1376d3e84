/*
 * Registers each command definition's body under its row's name; the first error ends the loop and
 * is returned, without undoing earlier registrations.
 */
#include "app/commands.hpp"

#include "app/command_definition.hpp"

namespace nuvra::app {

std::expected<void, std::string> register_command_bodies(CommandDispatcher& dispatcher)
{
    for (auto const& definition : command_definitions())
        if (auto r = dispatcher.register_defined_body(definition.row.name); !r)
            return r;
    return {};
}

}
