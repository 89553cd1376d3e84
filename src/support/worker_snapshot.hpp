#pragma once
// What an upload worker's status commands report: whether its thread runs, whether a stop
// was asked, the times of its start, end, last cycle and next retry, its last error and
// the summary of its last pass. Light on purpose: command units see it.

#include "support/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nuvra::support {

template<typename Summary>
struct WorkerSnapshot {
    bool active { false };
    bool stop_requested { false };
    std::optional<std::uint64_t> last_started_epoch_ms;
    std::optional<std::uint64_t> last_stopped_epoch_ms;
    std::optional<std::uint64_t> last_run_epoch_ms;
    std::optional<std::uint64_t> next_retry_epoch_ms;
    std::optional<std::string> last_error;
    std::optional<Summary> last_result;

    bool operator==(WorkerSnapshot const&) const = default;
};

// {"active","stop_requested","last_started_epoch_ms","last_stopped_epoch_ms",
//  "last_run_epoch_ms","next_retry_epoch_ms","last_error","last_result"}, named in the page's
// types by worker_snapshot_name(std::type_identity<Summary>), declared beside the summary.
template<typename Summary>
constexpr auto wire_shape(std::type_identity<WorkerSnapshot<Summary>>)
{
    using S = WorkerSnapshot<Summary>;
    using namespace wire;
    return shape<S>(worker_snapshot_name(std::type_identity<Summary> {}), member("active", &S::active),
        member("stop_requested", &S::stop_requested), member("last_started_epoch_ms", &S::last_started_epoch_ms),
        member("last_stopped_epoch_ms", &S::last_stopped_epoch_ms), member("last_run_epoch_ms", &S::last_run_epoch_ms),
        member("next_retry_epoch_ms", &S::next_retry_epoch_ms), member("last_error", &S::last_error),
        member("last_result", &S::last_result));
}

}
