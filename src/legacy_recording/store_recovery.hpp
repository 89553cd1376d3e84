#pragma once
// Repairs of the legacy path's store after a crash or a full disk, so that every stored
// second is delivered once and no folder or temporary file is left for ever.
//
// A segment is written audio first, metadata second, and deleted audio first, metadata
// second; every file goes through a hidden temporary renamed over it. So after a kill:
// - NNNNNN.pcm without NNNNNN.json is whole audio whose metadata never got written: the
//   metadata is rebuilt from the file and the recording's record, and it is delivered;
// - NNNNNN.json without NNNNNN.pcm is a segment whose delete was cut short (the service
//   already holds it): the metadata is removed (listings already ignore it);
// - ".<name>.tmp-<pid>-<n>" files are interrupted writes: removed, except that a whole
//   temporary recording.json stands in for a record that was never renamed into place;
// - an "active" or "stop_requested" record has no capture any more (none runs before
//   start-up ends): it is closed as the capture would have closed it, the expected count
//   being the segments on disk, so the sync worker declares and delivers it;
// - a folder with neither record nor audio is removed; one with audio but no readable
//   record is reported and kept, its audio untouched.

#include "legacy_recording/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::legacy_recording::store {

struct RecoveryReport {
    std::uint64_t removed_temporaries { 0 };
    std::uint64_t rebuilt_metadata { 0 };
    std::uint64_t removed_orphan_metadata { 0 };
    std::uint64_t restored_records { 0 };
    std::uint64_t closed_interrupted { 0 };
    std::uint64_t removed_empty_folders { 0 };
    // Folders kept with their audio because no record could be read or restored.
    std::vector<UnreadableRecording> kept;

    bool operator==(RecoveryReport const&) const = default;
};

// The whole pass, once at start-up before any capture or sync can run. Only a root that
// cannot be listed fails; one recording's damage is reported and the others repaired.
[[nodiscard]] Result<RecoveryReport> recover_store_in_root(std::filesystem::path const& root);

// The segment repairs alone (lone audio gets metadata, lone metadata is removed), for a
// recording no capture writes to any more; session_uuid fills rebuilt metadata. Counts
// go into report.
[[nodiscard]] Result<void> repair_segments_in_dir(
    std::filesystem::path const& segments_dir, std::string_view session_uuid, std::string_view recording_uuid, RecoveryReport& report);

// A stop the capture could not record (the disk was full): kept in memory and written by
// write_deferred_stops, which every sync pass calls first. The record is rebuilt from the
// stored one as the stop markers do.
struct DeferredStop {
    std::filesystem::path recording_dir;
    NativeRecordingStorageIdentity identity;
    std::uint64_t expected_segment_count { 0 };
    std::optional<std::string> stop_requested_at;
    std::string capture_closed_at;
    std::string last_error;
};
void defer_stop(DeferredStop stop);
// Writes every kept stop it can; returns how many are still kept.
std::size_t write_deferred_stops();

// The record of a closed capture: "pending_stop", the expected count, captureClosedAt and
// stopRequestedAt (the first one kept), lastError as given. Under the store lock.
[[nodiscard]] Result<void> write_capture_closed(DeferredStop const& stop);

}
