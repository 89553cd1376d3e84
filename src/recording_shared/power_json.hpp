#pragma once
// The power snapshot as the commands answer it (kept apart from power.hpp, which every
// managed-state user includes).

#include "recording_shared/power.hpp"
#include "support/wire.hpp"

namespace nuvra::recording_shared {

// The hold is always of one kind; the page reads it with the rest.
inline std::string assertion_kind(RecordingPowerSnapshot const&) { return "no_idle_system_sleep"; }

constexpr auto wire_shape(std::type_identity<RecordingPowerSnapshot>)
{
    using S = RecordingPowerSnapshot;
    using namespace support::wire;
    return shape<S>("RecordingPowerSnapshot", member("active", &S::active), member("platform", &S::platform),
        computed("assertion_kind", &assertion_kind), member("reason", &S::reason), member("acquired_at_epoch_ms", &S::acquired_at_epoch_ms),
        member("failure_count", &S::failure_count), member("last_error", &S::last_error));
}
using support::wire::to_json;

}
