// The power hold while recording.
#pragma once
#include "app/command_definition.hpp"

#include "recording_shared/power.hpp"
#include "recording_shared/power_json.hpp"

namespace nuvra::app::commands {

// The functions take just the manager state, which needs no unwrapping, so they serve as the
// command bodies themselves and their return types are the commands' results.
inline constexpr CommandDef kPower[] = {
    define<"recording_power_acquire", Mode::Sync, &nuvra::recording_shared::recording_power_acquire>(),
    define<"recording_power_release", Mode::Sync, &nuvra::recording_shared::recording_power_release>(),
    define<"recording_power_status", Mode::Sync, &nuvra::recording_shared::recording_power_status>(kNotFromPage),
};

}
