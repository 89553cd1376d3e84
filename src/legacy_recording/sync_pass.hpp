#pragma once
// One sync pass of the legacy recording path over every stored recording: keep live ones
// alive on the server, forward stop requests, declare the final segment count, upload each
// pending segment and delete it locally once the server holds it, mark recordings that can
// no longer progress "blocked" or "failed", and remove a finished recording once nothing of
// it is left.
//
// Every change to the store runs under the configuration's credential lease: once the user
// signs out or the service refuses the token, the pass changes nothing more and ends. No
// lock is held during a request. Passes are serialised process-wide (the worker's and a
// flush's never interleave on a recording).
//
// Damage is contained: a recording whose recording.json cannot be read, or whose ids are
// not UUIDs, is skipped and logged while the others are delivered; a segment whose audio
// no longer matches its stored SHA-256 marks its recording "failed" instead of being sent.

#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_http.hpp"
#include "legacy_recording/sync_worker.hpp"
#include "support/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::legacy_recording {

inline constexpr char const* not_accepting_text = "Recording no longer accepts pending local audio segments.";
// A recording whose last local heartbeat is older than this is a leftover of a run that
// ended without stopping it; the pass no longer keeps it alive on the server.
inline constexpr std::chrono::seconds kStaleHeartbeatAfter { 30 };

// "2026-12-16T11:41:29.123456789Z" or with a "+HH:MM"/"-HH:MM" offset; none when malformed.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

struct PassOptions {
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Set while the program shuts down: the pass ends at the next recording or segment, as
    // on a revoked lease (a stop request does not interrupt a pass; this does).
    std::atomic<bool> const* closing = nullptr;
};

[[nodiscard]] std::expected<NativeRecordingSyncRunSummary, std::string> sync_once(
    std::filesystem::path const& root, NativeRecordingHttpClient& client, PassOptions const& options = {});

// What the worker's thread uses of the world; tests shorten the waits and see them.
struct SyncWorkerEnvironment {
    std::function<std::uint64_t()> now_epoch_ms;
    // How long a wait of the given nominal length really lasts (tests scale it down); also
    // where tests see each wait.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait_length;
    std::function<std::expected<NativeRecordingSyncRunSummary, std::string>(
        std::filesystem::path const&, NativeRecordingHttpClient&, std::atomic<bool> const& closing)>
        pass;
    SyncClientOptions client_options;

    [[nodiscard]] static SyncWorkerEnvironment system();
};

// flush_once with explicit parts (tests).
[[nodiscard]] std::expected<NativeRecordingSyncRunSummary, std::string> flush_once_in_root(
    std::filesystem::path const& root, NativeRecordingSyncConfigManager& config, SyncClientOptions const& options = {});

}
