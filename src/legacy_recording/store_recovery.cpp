/*
 * Puts a store left behind by an ended process back in order, and holds stops that could not be
 * written until they can be. The start-up pass lists the recording folders, then takes each
 * through the same steps: restore a missing record, remove temporaries, repair segments, and
 * finally delete, report or close the recording. The restore has to come first, because the next
 * step deletes the temporary copies it reads. Interrupted and deferred stops both end in
 * write_capture_closed, which goes through the marker and its store lock. The deferred list lives
 * only in memory, under a mutex of its own.
 */
#include "legacy_recording/store_recovery.hpp"

#include "recording_shared/segmenter.hpp"
#include "support/hashing.hpp"
#include "support/log.hpp"
#include "support/times.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::legacy_recording::store {

namespace {

auto logger() { return support::log::get("nuvra::legacy_recording::store"); }

// ".<name>.tmp-<pid>-<n>": the temporary of an atomic write of <name>.
std::optional<std::string> temporary_target(std::string const& name)
{
    if (name.size() < 2 || name[0] != '.')
        return std::nullopt;
    // For ".recording.json.tmp-412-3" the mark is found at 15, and the 14 characters after the
    // leading dot give "recording.json". A mark at 0 or 1 leaves no target name. What follows the
    // mark is not checked.
    auto const at = name.rfind(".tmp-");
    if (at == std::string::npos || at <= 1)
        return std::nullopt;
    return name.substr(1, at - 1);
}

// "NNNNNN.<ext>" (six or more digits) to its index.
std::optional<std::uint64_t> segment_index_of(std::string const& name, std::string_view ext)
{
    if (!name.ends_with(ext) || name.size() < 6 + ext.size())
        return std::nullopt;
    std::string_view const stem(name.data(), name.size() - ext.size());
    // At most 18 digits are accepted, which always fit in 64 bits, so the sum below cannot
    // overflow.
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) || stem.size() > 18)
        return std::nullopt;
    std::uint64_t index = 0;
    for (char c : stem)
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    // Writing the index back must give the same stem, so each index has one valid name. "0000007"
    // reads as 7, whose stem is "000007", and is refused.
    return segment_file_stem(index) == stem ? std::optional(index) : std::nullopt;
}

// The names are collected before anything is done with them, so callers may delete files as they
// go through the list. A folder that does not exist gives an empty list. The sorting is needed by
// the binary search in repair_segments_in_dir.
std::vector<std::string> names_in(fs::path const& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// lstat does not follow links, so a link whose target is missing still counts as present.
bool present(fs::path const& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to a folder is not a real folder here, which keeps the pass from walking out of the store
// through a link.
bool is_real_dir(fs::path const& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole temporary copy of recording.json for this folder's recording, if one is there.
std::optional<StoredRecording> whole_temporary_record(fs::path const& dir, std::string_view uuid)
{
    std::optional<StoredRecording> best;
    for (auto const& name : names_in(dir)) {
        if (temporary_target(name) != kRecordingFileName)
            continue;
        auto text = read_file(dir / name);
        if (!text)
            continue;
        auto json = parse_file_text(*text);
        if (!json)
            continue;
        auto record = recording_from_json(*json);
        // Parsing as JSON is not enough: both ids must equal the folder's name and the identity
        // must validate, so a record of another recording is never restored here.
        if (!record || record->recording_uuid != uuid || record->id != uuid || !validate_identity({ record->session_uuid, std::string(uuid), record->owner_client_id }))
            continue;
        // Several interrupted writes can leave several copies; the newest wins. The times are
        // compared as text, which follows time only while they share one format and offset.
        if (!best || record->updated_at > best->updated_at)
            best = std::move(*record);
    }
    return best;
}

void remove_temporaries(fs::path const& dir, RecoveryReport& report)
{
    for (auto const& name : names_in(dir)) {
        if (!temporary_target(name))
            continue;
        // Only files this call removed are counted. One that is already gone is no problem, and
        // another failure is logged without stopping the pass.
        if (::unlink((dir / name).c_str()) == 0)
            ++report.removed_temporaries;
        else if (errno != ENOENT)
            logger()->warn("legacy store recovery could not remove {}: {}", (dir / name).string(), std::strerror(errno));
    }
}

// The session of a recording without a record, from any of its segments' metadata.
std::optional<std::string> session_from_segments(fs::path const& segments)
{
    // A listing that fails counts like an empty one: the session stays unknown and the caller
    // skips the segment repair.
    auto listed = read_segment_metadata_from_dir(segments);
    if (!listed || listed->empty())
        return std::nullopt;
    return listed->front().session_uuid;
}

bool holds_audio(fs::path const& segments)
{
    return std::ranges::any_of(names_in(segments), [](std::string const& n) { return segment_index_of(n, ".pcm").has_value(); });
}

// One past the highest index, not the number of files: 000000, 000001 and 000004 give 5, and no
// audio gives 0.
std::uint64_t next_index_on_disk(fs::path const& segments)
{
    std::uint64_t next = 0;
    for (auto const& name : names_in(segments))
        if (auto index = segment_index_of(name, ".pcm"))
            next = std::max(next, *index + 1);
    return next;
}

// Returns nothing on purpose of the loop above it: trouble with one recording goes to the log or
// the report, and the next folder still gets its turn.
void recover_recording(fs::path const& dir, RecoveryReport& report)
{
    std::string const uuid = dir.filename().string();
    fs::path const segments = dir / "segments";
    // Only a missing record is replaced. One that is there but cannot be read is left as it is and
    // reported further down.
    if (!present(dir / kRecordingFileName)) {
        if (auto record = whole_temporary_record(dir, uuid)) {
            if (auto written = write_recording_to_dir(dir, *record))
                ++report.restored_records;
            else
                logger()->warn("legacy store recovery could not restore the record of {}: {}", uuid, written.error());
        }
    }
    remove_temporaries(dir, report);
    if (is_real_dir(segments))
        remove_temporaries(segments, report);

    // Read after the restore, so a restored record is treated like any other. The three outcomes
    // are kept apart below: an error is unreadable, an empty value is missing, and the rest is a
    // record.
    auto record = read_recording_from_dir_if_exists(dir);
    std::optional<std::string> session;
    if (record && *record)
        session = (*record)->session_uuid;
    else
        session = session_from_segments(segments);
    // Rebuilt metadata needs a session. Without a record or any segment metadata to take it from,
    // lone audio stays as it is.
    if (session && is_real_dir(segments)) {
        if (auto repaired = repair_segments_in_dir(segments, *session, uuid, report); !repaired)
            logger()->warn("legacy store recovery could not repair the segments of {}: {}", uuid, repaired.error());
    }

    // An unreadable record may still belong to a real recording, so this folder is reported before
    // the deletion below can be reached.
    if (!record) {
        report.kept.push_back({ uuid, record.error() });
        return;
    }
    if (!*record) {
        // Deletes the whole folder, so it must stay behind the restore: a folder whose only record
        // was a temporary copy would otherwise be lost.
        if (!holds_audio(segments)) {
            std::error_code ec;
            fs::remove_all(dir, ec);
            if (!ec)
                ++report.removed_empty_folders;
            return;
        }
        report.kept.push_back({ uuid, "recording.json is missing; the recording's audio is kept" });
        return;
    }
    auto const& r = **record;
    // Closing sets "pending_stop", so a recording closed by an earlier pass is left alone by the
    // next one.
    if (r.status != "active" && r.status != "stop_requested")
        return;
    // No capture runs before start-up ends: this one was cut short by the end of its
    // process. The segments on disk are what it stored.
    std::string const now = support::rfc3339_now();
    // A "stop_requested" record keeps its own stop time. An "active" one has none, so the marker
    // falls back to the closing time and both fields get now.
    DeferredStop stop { dir, { r.session_uuid, r.recording_uuid, r.owner_client_id }, next_index_on_disk(segments), r.stop_requested_at, now,
        "Native capture ended with its process; the stored segments were kept." };
    if (auto closed = write_capture_closed(stop))
        ++report.closed_interrupted;
    else
        logger()->warn("legacy store recovery could not close the interrupted recording {}: {}", uuid, closed.error());
}

// write_deferred_stops holds this mutex while the marker takes the store lock. Code that holds the
// store lock must therefore not call defer_stop, or the two could wait for each other.
std::mutex& deferred_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The reference is to shared state: use it only while deferred_mutex is held.
std::vector<DeferredStop>& deferred()
{
    static std::vector<DeferredStop> stops;
    return stops;
}

}

Result<void> repair_segments_in_dir(fs::path const& segments, std::string_view session_uuid, std::string_view recording_uuid, RecoveryReport& report)
{
    auto const names = names_in(segments);
    auto has = [&](std::string const& name) { return std::binary_search(names.begin(), names.end(), name); };
    for (auto const& name : names) {
        // With 000003.json on disk and no 000003.pcm, the metadata goes. A failed removal ends the
        // repair, but the counts made so far stay in the report.
        if (auto index = segment_index_of(name, ".json"); index && !has(segment_file_stem(*index) + ".pcm")) {
            if (auto removed = remove_file_if_exists(segments / name); !removed)
                return removed;
            ++report.removed_orphan_metadata;
            continue;
        }
        auto index = segment_index_of(name, ".pcm");
        if (!index || has(segment_file_stem(*index) + ".json"))
            continue;
        // Whole audio (it was renamed into place) whose metadata was never written.
        auto bytes = NUVRA_TRY_VALUE(read_file(segments / name));
        std::span<std::uint8_t const> const view(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        StoredAudioSegmentMetadata m;
        // Size, duration and checksum are worked out from the bytes on disk, so they match the
        // audio as stored. created_at is the time of the repair, since the original time is not
        // known here.
        m.id = segment_id(recording_uuid, *index);
        m.session_uuid = std::string(session_uuid);
        m.recording_uuid = std::string(recording_uuid);
        m.segment_index = *index;
        m.byte_size = bytes.size();
        m.duration_ms = recording_shared::pcm_duration_ms(bytes.size());
        m.checksum_sha256 = support::sha256_hex(view);
        m.created_at = support::rfc3339_now();
        std::string const text = pretty(to_json(m));
        // Written through a temporary, so a repair that is itself cut short leaves the audio
        // without metadata and the next pass starts on it again.
        if (auto written = atomic_write(segment_metadata_path(segments, *index), std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
            !written)
            return written;
        ++report.rebuilt_metadata;
    }
    // Comes after the loop because removing lone metadata may have taken the last files.
    remove_empty_segment_dir(segments);
    return {};
}

Result<RecoveryReport> recover_store_in_root(fs::path const& root)
{
    RecoveryReport report;
    fs::path const recordings = root / "recordings";
    // No recordings folder means there is nothing to repair, which is a success with an empty
    // report.
    if (!present(recordings))
        return report;
    std::error_code ec;
    fs::directory_iterator it(recordings, ec);
    if (ec)
        return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // Folders are collected first because recover_recording may delete one, which should not
    // happen under a running directory iterator.
    std::vector<fs::path> dirs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
        // Links, plain files and folders not named by a valid recording UUID are left untouched.
        if (is_real_dir(it->path()) && validate_recording_uuid(it->path().filename().string()))
            dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (auto const& dir : dirs)
        recover_recording(dir, report);
    return report;
}

Result<void> write_capture_closed(DeferredStop const& stop)
{
    return mark_capture_closed_in_dir(
        stop.recording_dir, stop.identity, stop.expected_segment_count, stop.stop_requested_at, stop.capture_closed_at, stop.last_error);
}

void defer_stop(DeferredStop stop)
{
    std::scoped_lock lock(deferred_mutex());
    auto& stops = deferred();
    // One stop per recording: the newest holds the whole range.
    std::erase_if(stops, [&](DeferredStop const& s) { return s.recording_dir == stop.recording_dir; });
    // The move has to follow the erase, whose comparison still reads stop.recording_dir.
    stops.push_back(std::move(stop));
}

std::size_t write_deferred_stops()
{
    // Held over all the disk writes, so a defer_stop made meanwhile waits and is not lost from the
    // list.
    std::scoped_lock lock(deferred_mutex());
    auto& stops = deferred();
    std::erase_if(stops, [](DeferredStop const& s) {
        // Closed meanwhile (by the start-up pass or the page): that record holds.
        auto kept = read_recording_from_dir_if_exists(s.recording_dir);
        // A missing record also drops the stop, as there is nothing left to close. If the read
        // fails, the write below is tried and the stop stays listed unless that succeeds.
        if (kept && (!*kept || ((*kept)->status != "active" && (*kept)->status != "stop_requested")))
            return true;
        auto written = write_capture_closed(s);
        if (!written)
            logger()->info("legacy stop of {} still not recorded: {}", s.identity.recording_uuid, written.error());
        return written.has_value();
    });
    // Of three stops, one closed elsewhere, one written now and one that failed, the result is 1.
    return stops.size();
}

}
