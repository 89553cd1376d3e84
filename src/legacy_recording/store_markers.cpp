// The status markers: each rewrites recording.json under the store lock, keeping what the
// record already holds and setting what the marker says.

#include "legacy_recording/store.hpp"

#include "legacy_recording/store_internal.hpp"
#include "support/times.hpp"
#include "support/try.hpp"

#include <fmt/format.h>
#include <mutex>

namespace nuvra::legacy_recording::store {

using namespace internal;

namespace {

// The record every marker starts from: the identity's names, createdAt kept else now,
// updatedAt now, and the rest kept (or empty) until the marker sets it.
StoredRecording rebuilt(NativeRecordingStorageIdentity const& identity, std::optional<StoredRecording> const& kept, std::string const& now)
{
    // The names come from the caller's identity, not from the kept record, so a marker called with
    // another session or owner writes those over the stored ones.
    StoredRecording r;
    r.id = identity.recording_uuid;
    r.recording_uuid = identity.recording_uuid;
    r.session_uuid = identity.session_uuid;
    r.owner_client_id = identity.owner_client_id;
    r.created_at = kept ? kept->created_at : now;
    r.updated_at = now;
    // The record is written whole, so a field left out of this list is lost at the next marker. A
    // field added to StoredRecording has to be copied here as well, unless each marker sets it.
    if (kept) {
        r.status = kept->status;
        r.last_heartbeat_at = kept->last_heartbeat_at;
        r.last_error = kept->last_error;
        r.stop_requested_at = kept->stop_requested_at;
        r.capture_closed_at = kept->capture_closed_at;
        r.expected_segment_count = kept->expected_segment_count;
        r.stop_manifest_declared_at = kept->stop_manifest_declared_at;
    }
    return r;
}

// One marker: validate, read what is stored, build, write; under the store lock. When
// only_if_present, a recording whose folder is gone is left gone.
template<typename Build>
auto run_marker(fs::path const& dir, NativeRecordingStorageIdentity const& identity, bool only_if_present, Build build)
    -> Result<std::string>
{
    // marker_at has checked the identity already, but mark_capture_closed_in_dir and
    // touch_heartbeat_in_dir come straight here and rely on this check.
    NUVRA_TRY(validate_identity(identity));
    // Held from the presence check to the write. Without it two markers could read the same old
    // record, and the later write would undo what the earlier one set.
    std::scoped_lock lock(store_mutex());
    // Taken once the lock is held, so a wait for the lock does not make updated_at older than the
    // write it belongs to. One value serves all the times a marker sets.
    std::string const now = support::rfc3339_now();
    // The skip is a success that answers with now, so a caller cannot tell it from a marker that
    // was written.
    if (only_if_present && !status_known(dir))
        return now;
    // A record that cannot be read ends the marker here, before anything is overwritten. A missing
    // record is no error: kept is empty and the marker starts a new one.
    auto kept = NUVRA_TRY_VALUE(read_recording_from_dir_if_exists(dir));
    StoredRecording record = rebuilt(identity, kept, now);
    // The record already holds the kept values, so build sets only what its marker changes. It
    // gets kept too, because the record alone does not show whether it is new.
    std::string answer = build(record, kept, now);
    // The answer goes out only after the write succeeded, so a time handed to the caller here is
    // one that was stored.
    NUVRA_TRY(write_recording_to_dir(dir, record));
    return answer;
}

}

// ---- status markers ----

namespace {

// A marker on a recording of the app's store (the page's and the capture's markers), or of a
// storage root (the worker's: they never bring back a recording whose folder is gone). The
// identity is checked before its folder is looked up, so a bad identity says so first.
template<typename Locate, typename Build>
Result<std::string> marker_at(NativeRecordingStorageIdentity const& identity, Locate locate, bool only_if_present, Build build)
{
    NUVRA_TRY(validate_identity(identity));
    auto dir = NUVRA_TRY_VALUE(locate(identity.recording_uuid));
    return run_marker(dir, identity, only_if_present, std::move(build));
}

// Passes false for only_if_present, so the marker goes on to write even when nothing is stored
// yet.
template<typename Build>
Result<std::string> marker_in_app(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity, Build build)
{
    return marker_at(
        identity, [&](std::string_view uuid) { return recording_dir(app, uuid); }, false, std::move(build));
}

template<typename Build>
Result<std::string> marker_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, Build build)
{
    return marker_at(
        identity, [&](std::string_view uuid) { return recording_dir_from_storage_root(root, uuid); }, true, std::move(build));
}

// The time a kept record already holds in field, else fallback: the first one stays.
std::string first_time(std::optional<StoredRecording> const& kept, std::optional<std::string> StoredRecording::*field, std::string const& fallback)
{
    // With a kept stop at 10:00:00 and a fallback of 10:00:05 the result is 10:00:00. The fallback
    // is used both when there is no record and when the record has the field empty.
    return kept && (*kept).*field ? *((*kept).*field) : fallback;
}

// Drops the answer of a marker whose caller needs only success or the error.
Result<void> without_answer(Result<std::string> const& done)
{
    NUVRA_TRY(done);
    return {};
}

}

// Clears every trace of an earlier stop while rebuilt keeps created_at. If stop_requested_at
// stayed, first_time would hand that old time to the next stop of this recording.
Result<void> mark_active(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity)
{
    return without_answer(marker_in_app(app, identity, [](StoredRecording& r, auto const&, std::string const& now) {
        r.status = "active";
        r.last_heartbeat_at = now;
        r.last_error.clear();
        r.stop_requested_at.reset();
        r.capture_closed_at.reset();
        r.expected_segment_count.reset();
        r.stop_manifest_declared_at.reset();
        return std::string();
    }));
}

// Repeating the request changes no stop time: the second call finds the first one's time in kept,
// stores it again and returns it.
Result<std::string> mark_stop_requested(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity)
{
    return marker_in_app(app, identity, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, now);
        r.status = "stop_requested";
        // A kept record keeps its last heartbeat, since a stop is no sign of a running capture.
        // Only a new record, which has none, takes the stop time instead.
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error.clear();
        r.stop_requested_at = s;
        return s;
    });
}

Result<std::string> mark_pending_stop(host::AppHandle const& app, NativeRecordingStorageIdentity const& identity,
    std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at)
{
    return marker_in_app(app, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        // The kept time wins, then the caller's, then now. With 10:00:00 kept, 10:00:02 passed and
        // now 10:00:04, stop_requested_at is 10:00:00, while capture_closed_at and the answer are
        // 10:00:04.
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, stop_requested_at.value_or(now));
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error.clear();
        r.stop_requested_at = s;
        r.capture_closed_at = now;
        r.expected_segment_count = expected_segment_count;
        return now;
    });
}

// The status is stored as given, without a check here. The error replaces the kept one, so an
// empty text clears it; stop times and the expected count stay as they were.
Result<void> mark_status_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, std::string_view status, std::string_view error)
{
    return without_answer(marker_in_root(root, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        r.status = std::string(status);
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error = std::string(error);
        return std::string();
    }));
}

Result<void> mark_capture_failed_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity, std::string_view error,
    std::uint64_t expected_segment_count, std::optional<std::string> stop_requested_at)
{
    return without_answer(marker_in_root(root, identity, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        r.status = "failed";
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error = std::string(error);
        // A stop time already stored wins over the caller's. With neither, the field stays empty:
        // unlike mark_pending_stop, a failure does not make up a stop request from the current
        // time.
        if (!r.stop_requested_at && stop_requested_at)
            r.stop_requested_at = stop_requested_at;
        r.capture_closed_at = now;
        r.expected_segment_count = expected_segment_count;
        return std::string();
    }));
}

// The closing time comes from the caller because the write may follow long after the close. A stop
// from 10:00 written at 10:05 stores capture_closed_at 10:00 and updated_at 10:05. If the folder
// is gone the result is success with nothing written.
Result<void> mark_capture_closed_in_dir(fs::path const& dir, NativeRecordingStorageIdentity const& identity, std::uint64_t expected_segment_count,
    std::optional<std::string> const& stop_requested_at, std::string const& capture_closed_at, std::string const& last_error)
{
    return without_answer(run_marker(dir, identity, true, [&](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const&) {
        std::string const s = first_time(kept, &StoredRecording::stop_requested_at, stop_requested_at.value_or(capture_closed_at));
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = s;
        r.last_error = last_error;
        r.stop_requested_at = s;
        r.capture_closed_at = capture_closed_at;
        r.expected_segment_count = expected_segment_count;
        return std::string();
    }));
}

Result<void> touch_heartbeat_in_dir(fs::path const& dir, NativeRecordingStorageIdentity const& identity)
{
    return without_answer(run_marker(dir, identity, false, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        // Only a new record becomes "active". A heartbeat that arrives after a stop leaves
        // "stop_requested" or "pending_stop" in place instead of reopening the recording.
        if (!kept)
            r.status = "active";
        r.last_heartbeat_at = now;
        return std::string();
    }));
}

Result<std::string> mark_stop_manifest_declared_in_root(fs::path const& root, NativeRecordingStorageIdentity const& identity)
{
    return marker_in_root(root, identity, [](StoredRecording& r, std::optional<StoredRecording> const& kept, std::string const& now) {
        // A repeated declaration stores and returns the time of the first one.
        std::string const d = first_time(kept, &StoredRecording::stop_manifest_declared_at, now);
        r.status = "pending_stop";
        if (!kept)
            r.last_heartbeat_at = now;
        r.last_error.clear();
        r.stop_manifest_declared_at = d;
        return d;
    });
}

}
