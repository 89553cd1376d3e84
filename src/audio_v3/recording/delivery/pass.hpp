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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace nuvra::audio_v3::recording::delivery {

inline constexpr std::uint64_t kResidueAgeLimitMs = 604'800'000; // seven days, strictly exceeded
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::chrono::milliseconds kHeartbeatInterval { 30'000 };
// One recording's segment loop leaves after this much uploading in a pass, so a long
// backlog never starves the heartbeats of a live recording.
inline constexpr std::chrono::milliseconds kUploadBudgetPerRecording { 20'000 };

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

    bool operator==(DeliveryRunSummary const&) const = default;

    // A pass that moved something (the worker then comes back after 2 s instead of 5 s).
    // Heartbeats, blocks, terminal errors and the scan count are not work.
    [[nodiscard]] bool did_work() const
    {
        return declared_stop_count > 0 || uploaded_segment_count > 0 || dropped_confirmed_segment_count > 0
            || deleted_recording_count > 0 || cancelled_recording_count > 0 || expired_residue_count > 0;
    }
};

// The eleven counters as a JSON object, keys in declaration order.
[[nodiscard]] support::json::Json to_json(DeliveryRunSummary const& summary);

// The two clocks of a pass. The wall clock dates recordings (residue age against
// created_at_ms); the steady clock spaces heartbeats and bounds the upload loop, so a
// clock step cannot suppress heartbeats. Tests inject both.
struct PassClock {
    std::function<std::uint64_t()> wall_epoch_ms;
    std::function<std::chrono::steady_clock::time_point()> steady_now;

    [[nodiscard]] static PassClock system();
};

// Owned by the worker thread: when each recording last had a heartbeat accepted.
using HeartbeatTimes = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

// One pass over root. The error is the store listing's text; every other problem is
// counted, logged and confined to its recording.
[[nodiscard]] std::expected<DeliveryRunSummary, std::string> sync_once(std::filesystem::path const& root, HttpClient& client,
    ServerDisavowal& disavowal, HeartbeatTimes& heartbeats, PassClock const& clock = PassClock::system());

// Sends an incident; a failure is logged ("audio_v3 delivery: failed to report incident
// {code} for {recording_id}: {error}") and returned as false.
bool report_desktop_incident(HttpClient& client, std::string_view recording_id, std::string_view code, IncidentDetails const& details);

}
