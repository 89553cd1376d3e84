#pragma once
// What an upload worker's status commands report: whether its thread runs, whether a stop
// was asked, the times of its start, end, last cycle and next retry, its last error and
// the summary of its last pass. Light on purpose: command units see it.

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

}
