// Whether the app runs from where it may update itself.
#include "app/commands/features.hpp"

#include "install_location/install_location.hpp"

namespace nuvra::app::commands {

namespace {

auto get_install_location_status() { return nuvra::install_location::get_install_location_status(); }

constexpr CommandDef kInstallLocation[] = {
    define<"get_install_location_status", Mode::Sync, &get_install_location_status>(),
};

}

std::span<CommandDef const> install_location() { return kInstallLocation; }

}
