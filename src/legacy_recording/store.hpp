#pragma once
// The legacy recording path's local store: <app data>/recording-audio/v2/recordings/<UUID>/
// holding recording.json (the recording's local state) and segments/NNNNNN.pcm (raw
// canonical PCM) with NNNNNN.json (its metadata) beside it. Three parties use it: the
// store commands of the page, the native capture and the sync worker.
//
// Every file is replaced through a hidden temporary file renamed over the target, and the
// folder is flushed after the rename: a crash leaves the old or the new file, never none.
// Rewrites of recording.json (the markers, a record written by the page, the removal of a
// recording) run under one process-wide store lock, so no marker's change is lost to a
// concurrent rewrite. Errors are plain texts: the fixed texts below, the system's message
// with " (os error N)", or the JSON reader's message.

#include "host/app_handle.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::recording_shared {
struct PcmSegment;
}

namespace nuvra::legacy_recording::store {

namespace fs = std::filesystem;
using Json = support::json::Json;
template<typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kStorageRelativeRoot = "recording-audio/v2";
inline constexpr std::string_view kRecordingFileName = "recording.json";

inline constexpr std::string_view kRecordingUuidInvalid = "Recording UUID is invalid.";
inline constexpr std::string_view kSegmentIdMissingIndex = "Audio segment id is missing segment index.";
inline constexpr std::string_view kSegmentIdTooManyParts = "Audio segment id has too many parts.";
inline constexpr std::string_view kSegmentIdIndexInvalid = "Audio segment id segment index is invalid.";
inline constexpr std::string_view kSegmentIdMismatch = "Audio segment id does not match metadata.";
inline constexpr std::string_view kSegmentByteSizeMismatch = "Audio segment byte_size does not match bytes length.";
inline constexpr std::string_view kSegmentChecksumInvalid = "Audio segment checksum must be a SHA-256 hex digest.";
inline constexpr std::string_view kOwnerRequired = "Recording owner client id is required.";
inline constexpr std::string_view kRecordIdMismatch = "Recording local metadata id does not match recordingUuid.";
inline constexpr std::string_view kSessionRequiredForSegment = "Session UUID is required for native audio segment storage.";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// recording.json. Keys are written in member order; the last four may be null.
struct StoredRecording {
    std::string id;
    std::string session_uuid;
    std::string recording_uuid;
    std::string owner_client_id;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::string last_heartbeat_at;
    std::string last_error;
    std::optional<std::string> stop_requested_at;
    std::optional<std::string> capture_closed_at;
    std::optional<std::uint64_t> expected_segment_count;
    std::optional<std::string> stop_manifest_declared_at;

    bool operator==(StoredRecording const&) const = default;
};

constexpr auto wire_shape(std::type_identity<StoredRecording>)
{
    using S = StoredRecording;
    using namespace support::wire;
    return shape<S>("StoredRecording", member("id", &S::id), member("sessionUuid", &S::session_uuid),
        member("recordingUuid", &S::recording_uuid), member("ownerClientId", &S::owner_client_id), member("status", &S::status),
        member("createdAt", &S::created_at), member("updatedAt", &S::updated_at), member("lastHeartbeatAt", &S::last_heartbeat_at),
        member("lastError", &S::last_error), member("stopRequestedAt", &S::stop_requested_at),
        member("captureClosedAt", &S::capture_closed_at), member("expectedSegmentCount", &S::expected_segment_count),
        member("stopManifestDeclaredAt", &S::stop_manifest_declared_at));
}

// NNNNNN.json.
struct StoredAudioSegmentMetadata {
    std::string id;
    std::string session_uuid;
    std::string recording_uuid;
    std::uint64_t segment_index { 0 };
    std::uint64_t byte_size { 0 };
    std::uint64_t duration_ms { 0 };
    std::string checksum_sha256;
    std::string created_at;

    bool operator==(StoredAudioSegmentMetadata const&) const = default;
};

constexpr auto wire_shape(std::type_identity<StoredAudioSegmentMetadata>)
{
    using S = StoredAudioSegmentMetadata;
    using namespace support::wire;
    return shape<S>("StoredAudioSegmentMetadata", member("id", &S::id), member("sessionUuid", &S::session_uuid),
        member("recordingUuid", &S::recording_uuid), member("segment_index", &S::segment_index), member("byte_size", &S::byte_size),
        member("duration_ms", &S::duration_ms), member("checksum_sha256", &S::checksum_sha256), member("createdAt", &S::created_at));
}

// The metadata with its audio (the .pcm file's bytes).
struct StoredAudioSegment {
    StoredAudioSegmentMetadata metadata;
    std::vector<std::uint8_t> bytes;

    bool operator==(StoredAudioSegment const&) const = default;
};

// The metadata's keys with `bytes` before the last one.
constexpr auto wire_shape(std::type_identity<StoredAudioSegment>)
{
    using S = StoredAudioSegment;
    using M = StoredAudioSegmentMetadata;
    using namespace support::wire;
    return shape<S>("StoredAudioSegment", member("id", &S::metadata, &M::id), member("sessionUuid", &S::metadata, &M::session_uuid),
        member("recordingUuid", &S::metadata, &M::recording_uuid), member("segment_index", &S::metadata, &M::segment_index),
        member("byte_size", &S::metadata, &M::byte_size), member("duration_ms", &S::metadata, &M::duration_ms),
        member("checksum_sha256", &S::metadata, &M::checksum_sha256), member("bytes", &S::bytes),
        member("createdAt", &S::metadata, &M::created_at));
}

// The recording a native operation acts on.
struct NativeRecordingStorageIdentity {
    std::string session_uuid;
    std::string recording_uuid;
    std::string owner_client_id;
};

// JSON forms (the shapes above). Files are pretty-printed (one key per line, two spaces, no
// final newline); the command interface uses the compact form, segments with `bytes` as
// numbers 0-255.
using support::wire::to_json;
[[nodiscard]] std::string pretty(Json const& value);
// Strict readers of a parsed value: required members present, types exact (a negative or
// fractional number is not a u64), unknown keys ignored, absent optionals null.
[[nodiscard]] Result<StoredRecording> recording_from_json(Json const& value);
[[nodiscard]] Result<StoredAudioSegmentMetadata> metadata_from_json(Json const& value);
// `bytes` as an array of integers 0-255.
[[nodiscard]] Result<StoredAudioSegment> segment_from_json(Json const& value);
// File text to a JSON object: valid UTF-8, no key twice, nothing after the object.
[[nodiscard]] Result<Json> parse_file_text(std::string_view text);

// Checks.
[[nodiscard]] Result<void> validate_recording_uuid(std::string_view uuid);
// "{uuid}:{index:06}".
[[nodiscard]] std::string segment_id(std::string_view recording_uuid, std::uint64_t index);
[[nodiscard]] Result<std::pair<std::string, std::uint64_t>> parse_segment_id(std::string_view id);
[[nodiscard]] Result<void> validate_segment(StoredAudioSegment const& segment);
[[nodiscard]] Result<void> validate_identity(NativeRecordingStorageIdentity const& identity);

// Paths.
[[nodiscard]] Result<fs::path> storage_root(host::AppHandle const& app);
[[nodiscard]] Result<fs::path> ensure_storage_root(host::AppHandle const& app);
[[nodiscard]] Result<void> ensure_storage_root_at(fs::path const& root);
[[nodiscard]] Result<fs::path> recording_dir(host::AppHandle const& app, std::string_view recording_uuid);
[[nodiscard]] Result<fs::path> segment_dir(host::AppHandle const& app, std::string_view recording_uuid);
[[nodiscard]] Result<fs::path> recording_dir_from_storage_root(fs::path const& root, std::string_view recording_uuid);
[[nodiscard]] std::string segment_file_stem(std::uint64_t index); // "000007", "1000000"
[[nodiscard]] fs::path segment_bytes_path(fs::path const& segments_dir, std::uint64_t index);
[[nodiscard]] fs::path segment_metadata_path(fs::path const& segments_dir, std::uint64_t index);

// File primitives.
[[nodiscard]] Result<void> atomic_write(fs::path const& target, std::span<std::uint8_t const> bytes);
// A file's whole contents (the system's text on failure).
[[nodiscard]] Result<std::string> read_file(fs::path const& path);
[[nodiscard]] Result<Json> read_json_file(fs::path const& path);
[[nodiscard]] Result<void> remove_file_if_exists(fs::path const& path);
void remove_empty_segment_dir(fs::path const& segments_dir);

// Records and segments under explicit folders.
[[nodiscard]] Result<void> write_recording_to_dir(fs::path const& recording_dir, StoredRecording const& recording);
[[nodiscard]] Result<void> write_recording_to_root(fs::path const& root, StoredRecording const& recording);
[[nodiscard]] Result<std::optional<StoredRecording>> read_recording_from_dir_if_exists(fs::path const& recording_dir);
[[nodiscard]] Result<void> write_segment_to_dir(fs::path const& segments_dir, StoredAudioSegment const& segment);
// A captured segment: lower-case SHA-256 of the bytes, created now.
[[nodiscard]] Result<void> put_native_segment_in_dir(fs::path const& segments_dir, std::string_view session_uuid,
    std::string_view recording_uuid, recording_shared::PcmSegment const& segment);
[[nodiscard]] Result<std::vector<StoredAudioSegmentMetadata>> read_segment_metadata_from_dir(fs::path const& segments_dir);
[[nodiscard]] Result<std::vector<StoredAudioSegment>> read_segments_from_dir(fs::path const& segments_dir);
// The metadata with each .pcm file's size checked by its status, not by reading it: a
// missing file and a wrong size fail as read_segments_from_dir would.
[[nodiscard]] Result<std::vector<StoredAudioSegmentMetadata>> check_segment_files_in_dir(fs::path const& segments_dir);
[[nodiscard]] Result<std::optional<StoredAudioSegment>> get_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index);
[[nodiscard]] Result<std::vector<std::uint64_t>> get_native_segment_indexes_in_root(fs::path const& root, std::string_view recording_uuid);
[[nodiscard]] Result<void> delete_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index);
[[nodiscard]] Result<std::vector<StoredRecording>> get_all_native_recordings_in_root(fs::path const& root);
// The same listing for the sync worker, tolerant of damage: a recording whose
// recording.json cannot be read is left out and named in unreadable (its folder name and
// the reader's text), so one bad file never holds up the others' delivery. Only a root that
// cannot be listed fails.
struct UnreadableRecording {
    std::string name;
    std::string error;
};
[[nodiscard]] Result<std::vector<StoredRecording>> get_readable_native_recordings_in_root(
    fs::path const& root, std::vector<UnreadableRecording>& unreadable);
// Listings leave out a NNNNNN.json whose NNNNNN.pcm is gone (a delete cut short).
// True when the recording's folder is gone afterwards. False, changing nothing, while a
// segment is listed or any NNNNNN.pcm file remains (audio whose metadata write never
// finished is kept, not removed unheard).
[[nodiscard]] Result<bool> delete_native_recording_if_no_segments_in_root(fs::path const& root, std::string_view recording_uuid);

// The operations behind the store commands.
[[nodiscard]] Result<void> write_recording(host::AppHandle const& app, StoredRecording const& recording);
[[nodiscard]] Result<std::optional<StoredRecording>> get_recording(host::AppHandle const& app, std::string_view recording_uuid);
[[nodiscard]] Result<std::vector<StoredRecording>> get_all_recordings(host::AppHandle const& app);
[[nodiscard]] Result<void> put_segment(host::AppHandle const& app, StoredAudioSegment const& segment);
[[nodiscard]] Result<std::vector<StoredAudioSegment>> get_segments(host::AppHandle const& app, std::string_view recording_uuid);
[[nodiscard]] Result<std::vector<StoredAudioSegment>> get_all_segments(host::AppHandle const& app);
// Every segment's metadata, ordered as get_all_segments, without reading any audio.
[[nodiscard]] Result<std::vector<StoredAudioSegmentMetadata>> get_all_segment_metadata(host::AppHandle const& app);
[[nodiscard]] Result<void> delete_segment(host::AppHandle const& app, std::string_view segment_id);
[[nodiscard]] Result<void> delete_recording(host::AppHandle const& app, std::string_view recording_uuid);

// Status markers: each rebuilds the whole record from the stored one (creating it when
// there is none) and writes it under the store lock. The root-based markers, which the
// sync worker uses, change nothing when the recording's folder is gone: a recording the
// page deleted is not brought back.
[[nodiscard]] Result<void> mark_active(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity);
[[nodiscard]] Result<std::string> mark_stop_requested(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity);
[[nodiscard]] Result<std::string> mark_pending_stop(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity,
    std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at);
[[nodiscard]] Result<void> mark_status_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity,
    std::string_view status, std::string_view error);
// "failed" at the end of a capture that lost segments: like mark_status_in_root, and also
// the expected segment count (the segments the capture cut) and captureClosedAt now, so
// whoever declares the stop tells the service the whole range.
[[nodiscard]] Result<void> mark_capture_failed_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity,
    std::string_view error, std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at);
// The end of a capture, at any time after it: "pending_stop" with the expected segment
// count and captureClosedAt as given, stopRequestedAt the stored one, else the one given,
// else captureClosedAt, and lastError as given (what was lost, or empty). A recording
// whose folder is gone is left gone.
[[nodiscard]] Result<void> mark_capture_closed_in_dir(fs::path const& recording_dir, NativeRecordingStorageIdentity const& identity,
    std::uint64_t expected_segment_count, std::optional<std::string> const& stop_requested_at, std::string const& capture_closed_at,
    std::string const& last_error);
[[nodiscard]] Result<void> touch_heartbeat_in_dir(fs::path const& recording_dir, NativeRecordingStorageIdentity const& identity);
[[nodiscard]] Result<std::string> mark_stop_manifest_declared_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity);

}
