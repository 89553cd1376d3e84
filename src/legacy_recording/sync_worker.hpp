#pragma once
// Managed state of the legacy recording path: the sync worker's status and its control
// (no thread at start). The thread ("nuvra-native-recording-sync") runs one sync pass over
// every stored recording every few seconds while a configuration is installed: 2 s after a
// pass that moved something, 5 s after an idle one or without a configuration, and a
// delay doubling from 2 s to 60 s while cycles fail or leave retryable errors. The pass
// itself is in sync_pass.hpp; this header stays light because every command unit sees it.
//
// Stop and start: a stop is a flag the thread reads at its next check or wait, so a pass
// in progress finishes first. A start that finds the thread still running with a stop not
// yet acted on withdraws the stop, so the thread keeps running; a start that finds it
// already leaving waits for it to end and starts a new one. A start never reports active
// while no thread will run.
//
// The loop is the one both upload workers run (support/worker_loop.hpp) with this path's
// rules: without a configuration the snapshot shows the retry in 5 s and the back-off is
// left as it was; a poisoned configuration lock or a client that cannot be built backs
// off; the thread's end keeps stop_requested.

#include "support/worker_snapshot.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::host {
class AppHandle;
}

namespace nuvra::legacy_recording {

class NativeRecordingSyncConfigManager;
struct SyncWorkerEnvironment;

inline constexpr char const* sync_worker_state_poisoned_text = "Native recording sync worker state lock is poisoned.";
inline constexpr char const* sync_worker_control_poisoned_text = "Native recording sync worker control lock is poisoned.";
inline constexpr char const* sync_retryable_pending_text = "Native recording sync has retryable pending errors.";
inline constexpr char const* sync_worker_thread_name = "nuvra-native-recording-sync";

// Eleven counters, in key order.
struct NativeRecordingSyncRunSummary {
    std::uint64_t scanned_recording_count { 0 };
    std::uint64_t processed_recording_count { 0 };
    std::uint64_t server_heartbeat_count { 0 };
    std::uint64_t uploaded_segment_count { 0 };
    std::uint64_t skipped_already_confirmed_segment_count { 0 };
    std::uint64_t declared_stop_manifest_count { 0 };
    std::uint64_t deleted_local_recording_count { 0 };
    std::uint64_t blocked_recording_count { 0 };
    std::uint64_t failed_recording_count { 0 };
    std::uint64_t retryable_error_count { 0 };
    std::uint64_t terminal_error_count { 0 };

    bool operator==(NativeRecordingSyncRunSummary const&) const = default;
    // A pass that moved something: the worker comes back after 2 s instead of 5 s.
    [[nodiscard]] bool did_work() const
    {
        return uploaded_segment_count || skipped_already_confirmed_segment_count || declared_stop_manifest_count || deleted_local_recording_count;
    }
};

constexpr auto wire_shape(std::type_identity<NativeRecordingSyncRunSummary>)
{
    using S = NativeRecordingSyncRunSummary;
    using namespace support::wire;
    return shape<S>("NativeRecordingSyncRunSummary", member("scanned_recording_count", &S::scanned_recording_count),
        member("processed_recording_count", &S::processed_recording_count), member("server_heartbeat_count", &S::server_heartbeat_count),
        member("uploaded_segment_count", &S::uploaded_segment_count),
        member("skipped_already_confirmed_segment_count", &S::skipped_already_confirmed_segment_count),
        member("declared_stop_manifest_count", &S::declared_stop_manifest_count),
        member("deleted_local_recording_count", &S::deleted_local_recording_count),
        member("blocked_recording_count", &S::blocked_recording_count), member("failed_recording_count", &S::failed_recording_count),
        member("retryable_error_count", &S::retryable_error_count), member("terminal_error_count", &S::terminal_error_count));
}
constexpr std::string_view worker_snapshot_name(std::type_identity<NativeRecordingSyncRunSummary>)
{
    return "NativeRecordingSyncWorkerSnapshot";
}
using support::wire::to_json;

using NativeRecordingSyncWorkerSnapshot = support::WorkerSnapshot<NativeRecordingSyncRunSummary>;

class NativeRecordingSyncWorkerManager {
public:
    NativeRecordingSyncWorkerManager();
    explicit NativeRecordingSyncWorkerManager(SyncWorkerEnvironment env);
    // Asks a running thread to end and waits for it: a pass in progress ends at its next
    // recording or segment (at most one request's time-out).
    ~NativeRecordingSyncWorkerManager();
    NativeRecordingSyncWorkerManager(NativeRecordingSyncWorkerManager const&) = delete;
    NativeRecordingSyncWorkerManager& operator=(NativeRecordingSyncWorkerManager const&) = delete;

    // The thread keeps a reference to config: it must outlive this manager (managed
    // states do).
    [[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> start(
        std::filesystem::path const& root, NativeRecordingSyncConfigManager& config);
    [[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> stop();
    [[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> snapshot();

    // Marks a lock broken (tests).
    void poison_state();
    void poison_control();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// The command bodies. The start ensures the store root first (its error is the command's).
[[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> recording_native_sync_worker_start(
    host::AppHandle const& app, NativeRecordingSyncWorkerManager& worker, NativeRecordingSyncConfigManager& config);
[[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> recording_native_sync_worker_stop(NativeRecordingSyncWorkerManager& worker);
[[nodiscard]] std::expected<NativeRecordingSyncWorkerSnapshot, std::string> recording_native_sync_worker_status(NativeRecordingSyncWorkerManager& worker);
// One pass on the caller's thread, with a client of its own, serialised with the worker's
// passes. The command layer runs it off the command thread: it makes network requests.
[[nodiscard]] std::expected<NativeRecordingSyncRunSummary, std::string> recording_native_sync_worker_flush_once(
    host::AppHandle const& app, NativeRecordingSyncConfigManager& config);

}
