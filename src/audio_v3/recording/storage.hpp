#pragma once
// The store of recordings on the current path: <app data>/recording-audio/v3/<recording_id>/
// holding manifest.json, delivery.json and numbered WAV segments (000000.wav, …).
// Free functions over paths, no state and no locks: callers serialize access to one
// recording (the disk writer while it runs; the delivery pass under the credential lease).
// Every error is a plain English text.

#include "recording_shared/atomic_file.hpp"
#include "audio_v3/recording/manifest.hpp"
#include "host/app_handle.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::audio_v3::recording {

inline constexpr std::string_view kStorageRelativeRoot = "recording-audio/v3";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kDeliveryFileName = "delivery.json";
inline constexpr std::size_t kMaxRecordingIdLength = 64;

// Milliseconds since the Unix epoch; 0 if the clock reads earlier.
[[nodiscard]] std::uint64_t now_epoch_ms();

// <app data>/recording-audio/v3, not created. Error: "Failed to resolve app data dir: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> storage_root(host::AppHandle const& app);
// Validates the id, then <root>/<id>; not created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> recording_dir_path(host::AppHandle const& app, std::string_view recording_id);
// 1 to 64 bytes of [A-Za-z0-9_-]: the only thing keeping paths inside the root.
// Errors: "Invalid recording id: empty or too long.", "Invalid recording id: forbidden characters."
[[nodiscard]] std::expected<void, std::string> validate_recording_id(std::string_view recording_id);

// "000000.wav" for 0, "1234567.wav" for 1234567.
[[nodiscard]] std::string segment_file_name(std::uint64_t segment_index);

struct SegmentFile {
    std::uint64_t segment_index { 0 };
    std::uint64_t byte_size { 0 }; // the whole file, header included
    bool operator==(SegmentFile const&) const = default;
};

constexpr auto wire_shape(std::type_identity<SegmentFile>)
{
    using S = SegmentFile;
    using namespace support::wire;
    return shape<S>("SegmentFile", member("segment_index", &S::segment_index), member("byte_size", &S::byte_size));
}

// The disk writer's handle of one recording. Owned by one thread. Its manifest writes are
// read-modify-writes under the recording's manifest lock, like every other change of the
// manifest: they raise segment_count, add the losses counted since the last write and
// keep what others wrote (a "blocked" or "cancelled" status, loss_reported, added losses).
class RecordingStorage {
public:
    // Creates <root>/<id> (0700) and its first manifest ("recording", counts 0, created
    // now). A directory that already holds a manifest or segments is refused with "A
    // recording with this id already exists."; one holding only delivery.json is used.
    [[nodiscard]] static std::expected<RecordingStorage, std::string> create(host::AppHandle const& app, std::string_view recording_id);
    // The same under an explicit storage root and creation time.
    [[nodiscard]] static std::expected<RecordingStorage, std::string> create_in(
        std::filesystem::path const& root, std::string_view recording_id, std::uint64_t created_at_ms);

    // A "recording" or "stopped" status leaves a "blocked" or "cancelled" one in place.
    [[nodiscard]] std::expected<void, std::string> write_manifest(RecordingStatus status);
    // Writes the segment file (header and PCM) atomically, raises segment_count to at
    // least index + 1 once the file is in place (kept raised even if what follows fails),
    // then writes the manifest "recording". Either step's error is the result, except that
    // a failed directory flush after the rename is made good by the manifest's own flush.
    [[nodiscard]] std::expected<void, std::string> write_segment(std::uint64_t segment_index, std::span<std::uint8_t const> bytes);
    // Whether the last write_segment put its file in place, also when it then failed: such
    // a segment is on disk and counted, not lost.
    [[nodiscard]] bool segment_in_place() const { return m_segment_in_place; }

    [[nodiscard]] RecordingManifest manifest(RecordingStatus status) const;

    [[nodiscard]] std::filesystem::path const& dir() const { return m_dir; }
    [[nodiscard]] std::string const& recording_id() const { return m_recording_id; }
    [[nodiscard]] std::uint64_t created_at_ms() const { return m_created_at_ms; }
    [[nodiscard]] std::uint64_t segment_count() const { return m_segment_count; }
    [[nodiscard]] std::uint64_t lost_segment_count() const { return m_lost_segment_count; }
    [[nodiscard]] std::uint64_t lost_buffer_count() const { return m_lost_buffer_count; }
    [[nodiscard]] bool loss_reported() const { return m_loss_reported; }
    void set_lost_segment_count(std::uint64_t count) { m_lost_segment_count = count; }
    void set_lost_buffer_count(std::uint64_t count) { m_lost_buffer_count = count; }

private:
    RecordingStorage(std::filesystem::path dir, std::string recording_id, std::uint64_t created_at_ms);

    std::uint64_t m_created_at_ms;
    std::filesystem::path m_dir;
    std::string m_recording_id;
    std::uint64_t m_segment_count { 0 };
    std::uint64_t m_lost_segment_count { 0 };
    std::uint64_t m_lost_buffer_count { 0 };
    bool m_loss_reported { false };
    // The losses already added to the manifest on disk.
    std::uint64_t m_written_lost_segment_count { 0 };
    std::uint64_t m_written_lost_buffer_count { 0 };
    bool m_segment_in_place { false };
};

// None when manifest.json is missing. Errors: "Failed to read manifest: {}", "Failed to
// parse manifest: {}".
[[nodiscard]] std::expected<std::optional<RecordingManifest>, std::string> read_manifest(std::filesystem::path const& dir);

// A store read's text, and whether the entry is damaged for good (not a regular file, a
// link, too large, or content that does not parse), so that reading it again cannot help.
struct StoreReadError {
    std::string message;
    bool undeliverable { false };
};
// read_manifest and read_delivery_context, telling damage from a failed read.
[[nodiscard]] std::expected<std::optional<RecordingManifest>, StoreReadError> read_manifest_checked(std::filesystem::path const& dir);
[[nodiscard]] std::expected<std::optional<DeliveryContext>, StoreReadError> read_delivery_context_checked(std::filesystem::path const& dir);
// Writes manifest.json as given (no directory creation), under the manifest lock.
[[nodiscard]] std::expected<void, std::string> write_manifest_file(std::filesystem::path const& dir, RecordingManifest const& manifest);
// None when delivery.json is missing. Errors: "Failed to read delivery context: {}",
// "Failed to parse delivery context: {}".
[[nodiscard]] std::expected<std::optional<DeliveryContext>, std::string> read_delivery_context(std::filesystem::path const& dir);
// Creates the directory private if needed, then writes delivery.json atomically.
[[nodiscard]] std::expected<void, std::string> write_delivery_context(std::filesystem::path const& dir, DeliveryContext const& context);

// Segment files sorted by index; empty when the directory is missing. Only canonical
// names (what segment_file_name gives) are listed, so every listed index can be read and
// deleted by index; temporary files never appear.
[[nodiscard]] std::expected<std::vector<SegmentFile>, std::string> list_segment_files_in_dir(std::filesystem::path const& dir);
// The whole file. A missing file is an error: "Failed to read segment {}: {}"; so are a
// link (never followed), anything but a regular file, and a file larger than a segment.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_segment_file_in_dir(std::filesystem::path const& dir, std::uint64_t segment_index);
// What the delivery pass reads: the same bytes and texts as read_segment_file_in_dir, and
// whether the entry can never be a segment (a link, not a regular file, larger than a
// segment can be), so that retrying is pointless.
using SegmentReadError = StoreReadError;
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SegmentReadError> read_segment_for_delivery(std::filesystem::path const& dir, std::uint64_t segment_index);
// Renames a segment that can never be delivered to "<name>.undeliverable": no longer
// listed, kept until its recording's folder is removed. Error: "Failed to set aside
// segment {}: {}".
inline constexpr std::string_view kUndeliverableSuffix = ".undeliverable";
[[nodiscard]] std::expected<void, std::string> set_aside_segment_file(std::filesystem::path const& dir, std::uint64_t segment_index);
// A missing file is success. Error: "Failed to delete segment {}: {}".
[[nodiscard]] std::expected<void, std::string> delete_segment_file_in_dir(std::filesystem::path const& dir, std::uint64_t segment_index);
// Deletes every listed segment; returns how many. Stops at the first failure.
[[nodiscard]] std::expected<std::uint64_t, std::string> delete_all_segment_files(std::filesystem::path const& dir);

// A recording that delivery can never finish (a damaged manifest or delivery context, a
// count the service refused), once the service has been told: delivery.halted.json
// ({"reason":…}) in its folder. Delivery passes leave such a recording alone; its files
// stay for inspection. Any entry under that name counts.
inline constexpr std::string_view kDeliveryHaltedFileName = "delivery.halted.json";
[[nodiscard]] std::expected<void, std::string> mark_delivery_halted(std::filesystem::path const& dir, std::string_view reason);
[[nodiscard]] bool is_delivery_halted(std::filesystem::path const& dir);

// Valid ids of the root's subdirectories (links not followed), sorted bytewise; empty
// when the root is missing.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_recording_ids_in_root(std::filesystem::path const& root);

// Read-modify-write of the manifest; a missing manifest is an error ("Cannot cancel
// recording: manifest is missing.", "Cannot block recording: …", "Cannot mark capture loss
// reported: …", "Cannot add lost buffers: …").
[[nodiscard]] std::expected<void, std::string> mark_recording_cancelled(std::filesystem::path const& dir);
[[nodiscard]] std::expected<void, std::string> mark_recording_blocked(std::filesystem::path const& dir);
[[nodiscard]] std::expected<void, std::string> mark_capture_loss_reported(std::filesystem::path const& dir);
// Raises lost_segment_count to at least n and clears loss_reported when it changes, so
// that the loss is reported again with the new count. Returns whether it changed.
[[nodiscard]] std::expected<bool, std::string> raise_lost_segment_count(std::filesystem::path const& dir, std::uint64_t n);
// n = 0 touches nothing (not even a missing manifest); otherwise adds with saturation.
[[nodiscard]] std::expected<void, std::string> add_lost_buffer_count(std::filesystem::path const& dir, std::uint64_t n);

// Removes the directory recursively; a missing one is success. Error: "Failed to remove
// recording dir: {}".
[[nodiscard]] std::expected<void, std::string> remove_recording_dir(std::filesystem::path const& dir);

// The start-up pass over the root, run once before any recording can start. An orphan is
// a recording whose manifest still says "recording": its capture never finished. An
// orphan with delivery.json belongs to a service session and is recovered: its manifest
// becomes "stopped", segment_count covers every segment file on disk, one lost buffer is
// counted for the audio that was in flight, and loss_reported is cleared so the delivery
// pass reports it. An orphan without delivery.json is removed; a directory without a
// manifest is left to sweep_store_leftovers. Never fails: problems are logged at warning
// level and the recording is kept.
struct OrphanPassResult {
    std::uint64_t removed { 0 };
    std::uint64_t recovered { 0 };
};
[[nodiscard]] OrphanPassResult purge_orphan_recordings(std::filesystem::path const& root);

// Leftovers of killed processes that nothing else would ever remove, swept by the same
// start-up pass before it looks at orphans: temporary files of atomic writes whose writer
// process is gone (except a whole delivery context whose write was cut short before its
// rename, with no delivery.json yet: it is put in place, so the service's recording is
// still stopped and delivered); recording folders left empty (a kill during a folder's removal); and
// folders holding only delivery.json (the page attached a recording that never started,
// or whose start failed half-way). A folder with anything else in it (a manifest, a
// segment, a file we do not know) is kept. Never fails: problems are logged at warning
// level.
struct SweepResult {
    std::uint64_t temporaries { 0 };
    std::uint64_t folders { 0 };
    std::uint64_t contexts { 0 }; // delivery contexts put back
};
[[nodiscard]] SweepResult sweep_store_leftovers(std::filesystem::path const& root);

}
