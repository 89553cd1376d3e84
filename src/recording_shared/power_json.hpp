#pragma once
// The power snapshot as the commands answer it (kept apart from power.hpp, which every
// managed-state user includes).

#include "recording_shared/power.hpp"
#include "support/json.hpp"

namespace nuvra::recording_shared {

[[nodiscard]] support::json::Json to_json(RecordingPowerSnapshot const& snapshot);

}
