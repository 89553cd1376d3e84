#pragma once
// One delivery pass: a walk over every stored recording that does the next thing moving it
// towards its end (heartbeat, stop declaration, uploads, deletes once the service holds a
// segment, incidents, blocking, removal, the seven-day residue purge). Runs on the delivery
// worker's thread only and makes one request at a time.
//
// Every change to stored recordings and to the disavowal holder runs under the
// configuration's credential lease: once the credentials are withdrawn the pass changes
// nothing more on disk and ends at the next recording. No lock is held during a request.

#include "audio_v3/recording/delivery/http.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::audio_v3::recording::delivery {

inline constexpr std::uint64_t kResidueAgeLimitMs = 604'800'000; // seven days, strictly exceeded
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::chrono::milliseconds kHeartbeatInterval { 30'000 };
// One recording's segment loop leaves after this much uploading in a pass, so one long
// backlog does not hold up the recordings listed after it.
inline constexpr std::chrono::milliseconds kUploadBudgetPerRecording { 20'000 };
// A live recording whose heartbeat failed is tried again this long after, while the pass
// works on other recordings or the worker waits.
inline constexpr std::chrono::milliseconds kHeartbeatRetryAfter { 5'000 };
// A live recording whose heartbeats failed this many times in a row is told to the page as
// unable to reach the service (its audio waits on disk), until one of its requests succeeds.
inline constexpr std::uint32_t kUnreachableAfterFailedHeartbeats = 2;
// A recording the service keeps refusing (a non-terminal 4xx) is held back, not the
// worker: its own delay doubles from 2 s to 60 s.
inline constexpr std::chrono::milliseconds kRecordingBackoffStart { 2'000 };
inline constexpr std::chrono::milliseconds kRecordingBackoffMax { 60'000 };

struct DeliveryRunSummary {
    std::uint64_t scanned_recording_count { 0 };
    std::uint64_t heartbeat_count { 0 };
    std::uint64_t declared_stop_count { 0 };
    std::uint64_t uploaded_segment_count { 0 };
    std::uint64_t dropped_confirmed_segment_count { 0 };
    std::uint64_t deleted_recording_count { 0 };
    std::uint64_t cancelled_recording_count { 0 };
    std::uint64_t blocked_recording_count { 0 };
    std::uint64_t expired_residue_count { 0 };
    std::uint64_t retryable_error_count { 0 };
    std::uint64_t terminal_error_count { 0 };
    // Of the retryable errors, those the service gave one recording's own request (kinds
    // Other and Forbidden): they hold that recording back, not the worker. Not part of the
    // reported summary.
    std::uint64_t held_back_error_count { 0 };

    bool operator==(DeliveryRunSummary const&) const = default;

    // A pass that moved something (the worker then comes back after 2 s instead of 5 s).
    // Heartbeats, blocks, terminal errors and the scan count are not work.
    [[nodiscard]] bool did_work() const
    {
        return declared_stop_count > 0 || uploaded_segment_count > 0 || dropped_confirmed_segment_count > 0
            || deleted_recording_count > 0 || cancelled_recording_count > 0 || expired_residue_count > 0;
    }
};

// The eleven reported counters, keys in declaration order.
constexpr auto wire_shape(std::type_identity<DeliveryRunSummary>)
{
    using S = DeliveryRunSummary;
    using namespace support::wire;
    return shape<S>("DeliveryRunSummary", member("scanned_recording_count", &S::scanned_recording_count),
        member("heartbeat_count", &S::heartbeat_count), member("declared_stop_count", &S::declared_stop_count),
        member("uploaded_segment_count", &S::uploaded_segment_count),
        member("dropped_confirmed_segment_count", &S::dropped_confirmed_segment_count),
        member("deleted_recording_count", &S::deleted_recording_count), member("cancelled_recording_count", &S::cancelled_recording_count),
        member("blocked_recording_count", &S::blocked_recording_count), member("expired_residue_count", &S::expired_residue_count),
        member("retryable_error_count", &S::retryable_error_count), member("terminal_error_count", &S::terminal_error_count));
}
constexpr std::string_view worker_snapshot_name(std::type_identity<DeliveryRunSummary>) { return "DeliveryWorkerSnapshot"; }
using support::wire::to_json;

// The two clocks of a pass. The wall clock dates recordings (residue age against
// created_at_ms); the steady clock spaces heartbeats and bounds the upload loop, so a
// clock step cannot suppress heartbeats. Tests inject both.
struct PassClock {
    std::function<std::uint64_t()> wall_epoch_ms;
    std::function<std::chrono::steady_clock::time_point()> steady_now;

    [[nodiscard]] static PassClock system();
};

struct RecordingBackoff {
    std::chrono::milliseconds delay { kRecordingBackoffStart };
    std::chrono::steady_clock::time_point due;
};

// Owned by the worker thread: what one pass leaves for the next and for the waits between.
struct PassMemory {
    using TimePoint = std::chrono::steady_clock::time_point;
    template<typename T>
    using ById = std::map<std::string, T, std::less<>>;

    // When each recording last had a heartbeat accepted.
    ById<TimePoint> heartbeats;
    // When a live recording's latest heartbeat failed (cleared by an accepted one).
    ById<TimePoint> heartbeat_failed_at;
    // A live recording's heartbeats failed in a row (cleared by any answered request).
    ById<std::uint32_t> heartbeat_failures;
    // The live recordings ("recording" with a delivery context) and their client_instance_id.
    ById<std::string> live;
    // Recordings held back after the service refused one of their requests.
    ById<RecordingBackoff> backoffs;

    // The earliest moment a live recording needs its next heartbeat; none without one.
    [[nodiscard]] std::optional<TimePoint> next_heartbeat_due() const;
};

// The order a pass takes root's recordings in: the live ones (and one that was live at the
// last pass, so its stop and last segments follow at once), then the others by their start,
// oldest first; ties and unreadable manifests (last) by name.
[[nodiscard]] std::vector<std::string> delivery_order(std::filesystem::path const& root, std::vector<std::string> ids, PassMemory const& memory);

// One pass over root. The error is the store listing's text; every other problem is
// counted, logged and confined to its recording.
//
// Order: first a heartbeat for every live recording that is due one, then each recording
// in delivery_order; after each one, a live recording's segments cut since its turn. While the pass works through the others (and between the requests
// of one upload), a live recording whose heartbeat falls due gets it at once, so no backlog
// keeps it from the service.
[[nodiscard]] std::expected<DeliveryRunSummary, std::string> sync_once(std::filesystem::path const& root, HttpClient& client,
    ServerDisavowal& disavowal, PassMemory& memory, PassClock const& clock = PassClock::system());

// The heartbeats of the live recordings known to memory that are due now, and nothing
// else (the worker runs it while it waits between passes). The manifest is read again
// first: a recording no longer "recording" gets none.
DeliveryRunSummary send_due_heartbeats(std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory,
    PassClock const& clock = PassClock::system());

// Sends an incident; a failure is logged ("audio_v3 delivery: failed to report incident
// {code} for {recording_id}: {error}") and returned as false.
bool report_desktop_incident(HttpClient& client, std::string_view recording_id, std::string_view code, IncidentDetails const& details);

}
