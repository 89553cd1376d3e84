#pragma once
// Every host-namespace command the page may call ("plugin:<namespace>|<command>"), as each
// namespace's table declares it: the host's own (host_namespaces.cpp) and the plugins'. The
// page's map writes them as HostCommands. The test namespace of test builds is left out.

#include "host/host_command.hpp"

#include <vector>

namespace nuvra::app {

[[nodiscard]] std::vector<host::HostCommandDecl> host_commands();

}
