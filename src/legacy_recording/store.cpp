// The recordings and segments of the store: writing and reading them, listing the store,
// and the operations the commands run on the app's store.

#include "legacy_recording/store.hpp"

#include "legacy_recording/store_internal.hpp"
#include "recording_shared/atomic_file.hpp"
#include "recording_shared/segmenter.hpp"
#include "support/hashing.hpp"
#include "support/times.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::legacy_recording::store {

namespace shared = recording_shared;
using namespace internal;

namespace {

// Joins metadata to its audio, found by segment_index in the given folder. The length on disk must
// equal the recorded byte_size, so a truncated file becomes an error and is not returned as a
// shorter segment.
Result<StoredAudioSegment> segment_with_bytes(StoredAudioSegmentMetadata metadata, fs::path const& segments_dir)
{
    auto bytes = NUVRA_TRY_VALUE(read_whole_file(segment_bytes_path(segments_dir, metadata.segment_index)));
    if (bytes.size() != metadata.byte_size)
        return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", metadata.id));
    StoredAudioSegment segment { std::move(metadata), std::vector<std::uint8_t>(bytes.begin(), bytes.end()) };
    return segment;
}

}

// ---- records and segments ----

Result<void> write_recording_to_dir(fs::path const& dir, StoredRecording const& recording)
{
    // Both checks come before the folder is made, so a rejected record leaves nothing on disk.
    // This function takes no lock itself; write_recording_to_root and write_recording hold
    // store_mutex around it.
    if (recording.id != recording.recording_uuid)
        return std::unexpected(std::string(kRecordIdMismatch));
    if (auto valid = validate_recording_uuid(recording.recording_uuid); !valid)
        return valid;
    if (auto made = ensure_private_dir(dir); !made)
        return made;
    return write_json_file(dir / kRecordingFileName, to_json(recording));
}

// The path is resolved before locking, so a uuid that yields no folder fails without waiting for
// the mutex.
Result<void> write_recording_to_root(fs::path const& root, StoredRecording const& recording)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_from_storage_root(root, recording.recording_uuid));
    std::scoped_lock lock(store_mutex());
    return write_recording_to_dir(dir, recording);
}

// Keeps two outcomes apart: no record file gives an empty optional, while a file that cannot be
// read or parsed gives an error. The listings rely on this to pass over folders that hold no
// record.
Result<std::optional<StoredRecording>> read_recording_from_dir_if_exists(fs::path const& dir)
{
    fs::path const file = dir / kRecordingFileName;
    if (!status_known(file))
        return std::optional<StoredRecording> {};
    auto json = NUVRA_TRY_VALUE(read_json_file(file));
    auto record = NUVRA_TRY_VALUE(recording_from_json(json));
    return std::optional<StoredRecording> { std::move(record) };
}

// Validation runs first, so a bad segment creates no folders. If the metadata write fails after
// the audio write, the audio stays behind unlisted, and
// delete_native_recording_if_no_segments_in_root still finds it by its file name.
Result<void> write_segment_to_dir(fs::path const& segments_dir, StoredAudioSegment const& segment)
{
    if (auto valid = validate_segment(segment); !valid)
        return valid;
    // The recording's folder and the segments folder, both private.
    if (auto made = ensure_private_dir(segments_dir.parent_path()); !made)
        return made;
    if (auto made = ensure_private_dir(segments_dir); !made)
        return made;
    auto const index = segment.metadata.segment_index;
    // The audio first: the metadata file is what makes the segment visible.
    if (auto written = atomic_write(segment_bytes_path(segments_dir, index), segment.bytes); !written)
        return written;
    return write_json_file(segment_metadata_path(segments_dir, index), to_json(segment.metadata));
}

// Builds a stored segment from a captured one. The id and both file paths derive from the segment
// index, so storing the same index again for a recording targets the same two files.
Result<void> put_native_segment_in_dir(fs::path const& segments_dir, std::string_view session_uuid, std::string_view recording_uuid,
    recording_shared::PcmSegment const& pcm)
{
    if (session_uuid.empty())
        return std::unexpected(std::string(kSessionRequiredForSegment));
    if (auto valid = validate_recording_uuid(recording_uuid); !valid)
        return valid;
    std::string const now = support::rfc3339_now();
    StoredAudioSegment segment;
    segment.metadata.id = segment_id(recording_uuid, pcm.segment_index);
    segment.metadata.session_uuid = std::string(session_uuid);
    segment.metadata.recording_uuid = std::string(recording_uuid);
    segment.metadata.segment_index = pcm.segment_index;
    segment.metadata.byte_size = pcm.byte_size;
    segment.metadata.duration_ms = pcm.duration_ms;
    // The checksum is taken over the very bytes that are stored, whereas byte_size and duration_ms
    // are copied from the segmenter's result.
    segment.metadata.checksum_sha256 = support::sha256_hex(pcm.bytes);
    segment.metadata.created_at = now;
    // A view would do, but the check and the write take the record whole; one copy per
    // ten seconds of audio.
    segment.bytes = pcm.bytes;
    return write_segment_to_dir(segments_dir, segment);
}

// Lists the segments that have both metadata and audio, in index order. A missing folder means no
// segments, but one unreadable metadata file fails the whole list. Sizes are not compared here;
// check_segment_files_in_dir and segment_with_bytes do that.
Result<std::vector<StoredAudioSegmentMetadata>> read_segment_metadata_from_dir(fs::path const& segments_dir)
{
    std::vector<StoredAudioSegmentMetadata> out;
    if (!status_known(segments_dir))
        return out;
    auto entries = NUVRA_TRY_VALUE(list_dir(segments_dir));
    for (auto const& entry : entries) {
        if (entry.path().extension() != ".json")
            continue;
        // Metadata whose audio is gone is a delete cut short (the audio goes first): the
        // service holds that segment, so it is not listed.
        fs::path audio = entry.path();
        audio.replace_extension(".pcm");
        // Only ENOENT hides the entry. Any other lstat failure keeps it listed, so a segment whose
        // audio merely cannot be examined is not mistaken for a deleted one.
        if (struct stat st {}; ::lstat(audio.c_str(), &st) != 0 && errno == ENOENT)
            continue;
        auto json = NUVRA_TRY_VALUE(read_json_file(entry.path()));
        auto metadata = NUVRA_TRY_VALUE(metadata_from_json(json));
        out.push_back(std::move(metadata));
    }
    // Directory order is unspecified, and sorting by number does not depend on how the file names
    // are padded.
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.segment_index < b.segment_index; });
    return out;
}

// Loads the audio of every listed segment into memory at once, and a single size mismatch or read
// error fails the call. Callers that need only metadata can use check_segment_files_in_dir, which
// does not open the audio.
Result<std::vector<StoredAudioSegment>> read_segments_from_dir(fs::path const& segments_dir)
{
    auto metadata = NUVRA_TRY_VALUE(read_segment_metadata_from_dir(segments_dir));
    std::vector<StoredAudioSegment> out;
    out.reserve(metadata.size());
    for (auto& m : metadata) {
        auto segment = NUVRA_TRY_VALUE(segment_with_bytes(std::move(m), segments_dir));
        out.push_back(std::move(segment));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.metadata.segment_index < b.metadata.segment_index; });
    return out;
}

Result<std::vector<StoredAudioSegmentMetadata>> check_segment_files_in_dir(fs::path const& segments_dir)
{
    auto metadata = read_segment_metadata_from_dir(segments_dir);
    if (!metadata)
        return metadata;
    for (auto const& m : *metadata) {
        struct stat st { };
        // The listing has already dropped metadata without audio, so a file missing here vanished
        // in between or is a link to nothing, and it is reported as an error.
        if (::stat(segment_bytes_path(segments_dir, m.segment_index).c_str(), &st) != 0)
            return std::unexpected(os_error(errno));
        if (static_cast<std::uint64_t>(st.st_size) != m.byte_size)
            return std::unexpected(fmt::format("Audio segment {} byte size mismatch on disk.", m.id));
    }
    return metadata;
}

// An empty optional means the segment is not there. Metadata that does not parse, or audio of the
// wrong length, is an error, so a caller can tell a deleted segment from a damaged one.
Result<std::optional<StoredAudioSegment>> get_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_from_storage_root(root, recording_uuid));
    fs::path const segments = dir / "segments";
    fs::path const metadata_path = segment_metadata_path(segments, index);
    // Either file gone: the segment was deleted (the audio goes first).
    if (!status_known(metadata_path) || !status_known(segment_bytes_path(segments, index)))
        return std::optional<StoredAudioSegment> {};
    auto json = NUVRA_TRY_VALUE(read_json_file(metadata_path));
    auto metadata = NUVRA_TRY_VALUE(metadata_from_json(json));
    auto segment = NUVRA_TRY_VALUE(segment_with_bytes(std::move(metadata), segments));
    return std::optional<StoredAudioSegment> { std::move(segment) };
}

// Gives distinct indexes in ascending order, taken from the metadata contents and not from the
// file names. Segments whose audio is gone are left out, as in the listing it builds on.
Result<std::vector<std::uint64_t>> get_native_segment_indexes_in_root(fs::path const& root, std::string_view recording_uuid)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_from_storage_root(root, recording_uuid));
    auto metadata = NUVRA_TRY_VALUE(read_segment_metadata_from_dir(dir / "segments"));
    std::vector<std::uint64_t> indexes;
    for (auto const& m : metadata)
        indexes.push_back(m.segment_index);
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

namespace {
// The audio must go first. Stopping between the two steps leaves metadata without audio, which the
// listing hides. The reverse order would leave audio without metadata, which blocks
// delete_native_recording_if_no_segments_in_root.
Result<void> delete_segment_files(fs::path const& segments_dir, std::uint64_t index)
{
    if (auto removed = remove_file_if_exists(segment_bytes_path(segments_dir, index)); !removed)
        return removed;
    if (auto removed = remove_file_if_exists(segment_metadata_path(segments_dir, index)); !removed)
        return removed;
    remove_empty_segment_dir(segments_dir);
    return {};
}

// Accepts at least six digits followed by .pcm, hence the minimum length of 10: 000012.pcm and
// 1000000.pcm match, while 12.pcm and 00001a.pcm do not.
bool is_segment_audio_name(std::string const& name)
{
    if (name.size() < 10 || !name.ends_with(".pcm"))
        return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the folder with everything in it, and a folder that is already gone counts as success.
// Both callers hold store_mutex, so record writes made under that lock cannot interleave with the
// removal.
Result<void> remove_recording_dir(fs::path const& dir)
{
    struct stat st { };
    if (::lstat(dir.c_str(), &st) != 0)
        return {};
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    return {};
}
}

// Removes one segment's files and leaves the recording's own record in place. It does not take
// store_mutex.
Result<void> delete_native_segment_in_root(fs::path const& root, std::string_view recording_uuid, std::uint64_t index)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_from_storage_root(root, recording_uuid));
    return delete_segment_files(dir / "segments", index);
}

// The strict listing: one unreadable record fails the whole call. Folders without a record file
// are skipped, and the result is ordered by recording_uuid.
Result<std::vector<StoredRecording>> get_all_native_recordings_in_root(fs::path const& root)
{
    auto dirs = NUVRA_TRY_VALUE(recording_dirs(root));
    std::vector<StoredRecording> out;
    for (auto const& dir : dirs) {
        auto record = NUVRA_TRY_VALUE(read_recording_from_dir_if_exists(dir));
        if (record)
            out.push_back(std::move(*record));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.recording_uuid < b.recording_uuid; });
    return out;
}

// The tolerant listing: a record that cannot be read is reported by folder name with its error
// text, and the others are still returned. Entries are appended to unreadable, which is not
// cleared first. Failing to list the root still fails the call.
Result<std::vector<StoredRecording>> get_readable_native_recordings_in_root(fs::path const& root, std::vector<UnreadableRecording>& unreadable)
{
    auto dirs = NUVRA_TRY_VALUE(recording_dirs(root));
    std::vector<StoredRecording> out;
    for (auto const& dir : dirs) {
        auto record = read_recording_from_dir_if_exists(dir);
        if (!record) {
            unreadable.push_back({ dir.filename().string(), record.error() });
            continue;
        }
        // The outer value is the success of the read, the inner optional whether a record exists,
        // hence the double dereference.
        if (*record)
            out.push_back(std::move(**record));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.recording_uuid < b.recording_uuid; });
    return out;
}

// Returns true once the folder is gone and false when audio still holds it back. The lock spans
// the checks and the removal, so a record write under the same lock cannot land between them.
Result<bool> delete_native_recording_if_no_segments_in_root(fs::path const& root, std::string_view recording_uuid)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_from_storage_root(root, recording_uuid));
    std::scoped_lock lock(store_mutex());
    fs::path const segments = dir / "segments";
    // Reads the segments in full, so damaged metadata or audio of the wrong size ends in an error
    // and the folder is kept.
    auto listed = NUVRA_TRY_VALUE(read_segments_from_dir(segments));
    if (!listed.empty())
        return false;
    // The listing starts from metadata, so it cannot see audio stored without it, such as after a
    // write cut short. This second pass looks at the file names and keeps the recording if such
    // audio exists. Leftover metadata without audio does not hold it back.
    if (status_known(segments)) {
        auto entries = NUVRA_TRY_VALUE(list_dir(segments));
        for (auto const& entry : entries)
            if (is_segment_audio_name(entry.path().filename().string()))
                return false;
    }
    NUVRA_TRY(remove_recording_dir(dir));
    return true;
}

// ---- operations behind the commands ----

Result<void> write_recording(host::AppHandle const& app, StoredRecording const& recording)
{
    // The mutex is taken here because write_recording_to_dir does not lock.
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, recording.recording_uuid));
    std::scoped_lock lock(store_mutex());
    return write_recording_to_dir(dir, recording);
}

Result<std::optional<StoredRecording>> get_recording(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, recording_uuid));
    return read_recording_from_dir_if_exists(dir);
}

// Uses the strict listing, so a single unreadable record makes this fail, and
// recording_native_outbox_status with it.
Result<std::vector<StoredRecording>> get_all_recordings(host::AppHandle const& app)
{
    auto root = NUVRA_TRY_VALUE(storage_root(app));
    return get_all_native_recordings_in_root(root);
}

Result<void> put_segment(host::AppHandle const& app, StoredAudioSegment const& segment)
{
    // Checked before the uuid is used to build a path. write_segment_to_dir validates again
    // because put_native_segment_in_dir reaches it without passing through here.
    if (auto valid = validate_segment(segment); !valid)
        return valid;
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, segment.metadata.recording_uuid));
    return write_segment_to_dir(dir / "segments", segment);
}

Result<std::vector<StoredAudioSegment>> get_segments(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, recording_uuid));
    return read_segments_from_dir(dir / "segments");
}

namespace {
// Shared body of the two store-wide segment listings. The read argument decides whether audio is
// loaded or only checked, and the two accessors supply the sort key. Any folder's error fails the
// whole call.
template<typename Item, typename Read, typename Uuid, typename Index>
Result<std::vector<Item>> all_in_store(host::AppHandle const& app, Read read, Uuid uuid_of, Index index_of)
{
    auto root = NUVRA_TRY_VALUE(ensure_storage_root(app));
    auto dirs = NUVRA_TRY_VALUE(recording_dirs(root));
    std::vector<Item> out;
    for (auto const& dir : dirs) {
        auto items = NUVRA_TRY_VALUE(read(dir / "segments"));
        for (auto& item : items)
            out.push_back(std::move(item));
    }
    // Orders by recording, then by index: (a, 2), (b, 0), (a, 1) becomes (a, 1), (a, 2), (b, 0).
    std::stable_sort(out.begin(), out.end(), [&](Item const& a, Item const& b) {
        if (uuid_of(a) != uuid_of(b))
            return uuid_of(a) < uuid_of(b);
        return index_of(a) < index_of(b);
    });
    return out;
}
}

Result<std::vector<StoredAudioSegment>> get_all_segments(host::AppHandle const& app)
{
    // Holds the audio of the whole store in memory at once. The explicit reference return type on
    // the uuid accessor keeps the sort from copying a string at each comparison.
    return all_in_store<StoredAudioSegment>(
        app, [](fs::path const& dir) { return read_segments_from_dir(dir); },
        [](StoredAudioSegment const& s) -> std::string const& { return s.metadata.recording_uuid; },
        [](StoredAudioSegment const& s) { return s.metadata.segment_index; });
}

// The same order as get_all_segments, but audio files are checked only for presence and size, so
// the cost does not grow with the length of the audio.
Result<std::vector<StoredAudioSegmentMetadata>> get_all_segment_metadata(host::AppHandle const& app)
{
    return all_in_store<StoredAudioSegmentMetadata>(
        app, [](fs::path const& dir) { return check_segment_files_in_dir(dir); },
        [](StoredAudioSegmentMetadata const& m) -> std::string const& { return m.recording_uuid; },
        [](StoredAudioSegmentMetadata const& m) { return m.segment_index; });
}

// The id alone locates the segment: it parses into the recording uuid, which picks the folder, and
// the index, which picks the two files. An id that does not parse fails before anything is
// deleted.
Result<void> delete_segment(host::AppHandle const& app, std::string_view id)
{
    auto parsed = NUVRA_TRY_VALUE(parse_segment_id(id));
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, parsed.first));
    return delete_segment_files(dir / "segments", parsed.second);
}

// Deletes the recording together with any segments still stored, unlike
// delete_native_recording_if_no_segments_in_root, which refuses while audio remains.
Result<void> delete_recording(host::AppHandle const& app, std::string_view recording_uuid)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir(app, recording_uuid));
    std::scoped_lock lock(store_mutex());
    return remove_recording_dir(dir);
}

}
