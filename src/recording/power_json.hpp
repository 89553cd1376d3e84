#pragma once
// The power snapshot as the commands answer it (kept apart from power.hpp, which every
// managed-state user includes).

#include "recording/power.hpp"
#include "support/json.hpp"

namespace nuvra::recording {

[[nodiscard]] support::json::Json to_json(RecordingPowerSnapshot const& snapshot);

}
