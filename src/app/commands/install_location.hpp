// Whether the app runs from where it may update itself.
#pragma once
#include "app/command_definition.hpp"

#include "install_location/install_location.hpp"

namespace nuvra::app::commands {

inline constexpr CommandDef kInstallLocation[] = {
    define<"get_install_location_status", Mode::Sync, &nuvra::install_location::get_install_location_status>(),
};

}
