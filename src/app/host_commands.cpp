/*
 * Joins the command tables of the host and three plugins into one vector the caller owns, copying
 * the declarations span by span with the host's rows first.
 */
#include "app/host_commands.hpp"

#include "app/host_namespaces.hpp"
#include "google_oauth/plugin.hpp"
#include "session_credentials/plugin.hpp"
#include "updater/plugin.hpp"

namespace nuvra::app {

std::vector<host::HostCommandDecl> host_commands()
{
    std::vector<host::HostCommandDecl> out;
    for (auto declarations : { host_namespace_commands(), updater::command_declarations(), session_credentials::command_declarations(),
             google_oauth::command_declarations() })
        out.insert(out.end(), declarations.begin(), declarations.end());
    return out;
}

}
