// The power hold while recording.
#include "app/commands/features.hpp"

#include "recording_shared/power.hpp"
#include "recording_shared/power_json.hpp"

namespace nuvra::app::commands {

namespace {

namespace shared = nuvra::recording_shared;

// Acquire and release work on one shared manager. No count or owner is kept here, so pairing the
// calls is up to the caller.
auto recording_power_acquire(State<RecordingPowerManager> state) { return shared::recording_power_acquire(state); }
auto recording_power_release(State<RecordingPowerManager> state) { return shared::recording_power_release(state); }
auto recording_power_status(State<RecordingPowerManager> state) { return shared::recording_power_status(state); }

// The page takes and drops the hold but does not ask about it, hence the mark on status alone.
constexpr CommandDef kPower[] = {
    define<"recording_power_acquire", Mode::Sync, &recording_power_acquire>(),
    define<"recording_power_release", Mode::Sync, &recording_power_release>(),
    define<"recording_power_status", Mode::Sync, &recording_power_status>(kNotFromPage),
};

}

std::span<CommandDef const> power() { return kPower; }

}
