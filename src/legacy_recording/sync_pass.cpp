/*
 * Walks the stored recordings once and brings the service and the local store into step. For each
 * recording it first reports life or a stop, then asks which segments the service holds, declares
 * the final count if that is due, and uploads or deletes segments on the strength of that answer.
 * Decisions rest on the record as listed at the start, even after the pass has changed it on disk.
 * Trouble with one recording is counted in the shared summary and the walk goes on; a recording
 * left half done is taken up again by a later pass unless it was marked failed or blocked.
 */
#include "legacy_recording/sync_pass.hpp"

#include "legacy_recording/store_recovery.hpp"
#include "support/hashing.hpp"
#include "support/log.hpp"
#include "support/try.hpp"
#include "support/worker_loop.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <vector>

namespace nuvra::legacy_recording {

namespace fs = std::filesystem;
using support::json::Json;
using Kind = SyncHttpErrorKind;

namespace {

auto logger() { return support::log::get("nuvra::legacy_recording::sync"); }

// Not recursive: a pass that called sync_once() on its own thread would wait for itself.
std::mutex& pass_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Writes out on success and leaves it alone otherwise. The length check must come first, because
// substr() throws when the start lies past the end; the digit check keeps out a minus sign, which
// from_chars would accept.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    auto piece = text.substr(at, count);
    if (!std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::from_chars(piece.data(), piece.data() + piece.size(), out);
    return true;
}

store::NativeRecordingStorageIdentity identity_of(store::StoredRecording const& r) { return { r.session_uuid, r.recording_uuid, r.owner_client_id }; }

// The state of a single pass. It keeps references to the client and the options, so both must
// outlive it, and its summary only grows, so each pass needs a new object.
class Pass {
public:
    Pass(fs::path root, NativeRecordingHttpClient& client, PassOptions const& options)
        : m_root(std::move(root))
        , m_client(client)
        , m_options(options)
    {
    }

    // Fails only when the store cannot be listed. A pass cut short by a revoked lease or by
    // closing still returns the summary of what it got done.
    std::expected<NativeRecordingSyncRunSummary, std::string> run()
    {
        // Stops the capture could not record on a full disk, first: they decide what the
        // listing below sees.
        (void)m_client.config().lease.with_active([] { return store::Result<std::size_t>(store::write_deferred_stops()); });
        std::vector<store::UnreadableRecording> unreadable;
        auto listed = NUVRA_TRY_VALUE(store::get_readable_native_recordings_in_root(m_root, unreadable));
        for (auto const& bad : unreadable)
            logger()->warn("native recording sync skips recording folder {}: {}", bad.name, bad.error);
        // Unreadable folders count as scanned but not as processed: five readable recordings and
        // one damaged folder give 6 scanned and at most 5 processed.
        m_summary.scanned_recording_count = listed.size() + unreadable.size();
        for (auto const& record : listed) {
            if (!may_go_on())
                break;
            // Both states are final for the pass: nothing here lifts them, and such recordings
            // count as scanned but not processed.
            if (record.status == "failed" || record.status == "blocked")
                continue;
            // The UUIDs go into request paths and folder names: only well-formed ones.
            if (auto valid = store::validate_identity(identity_of(record)); !valid) {
                logger()->warn("native recording sync skips a recording with an invalid identity: {}", valid.error());
                continue;
            }
            ++m_summary.processed_recording_count;
            recording(record);
        }
        return m_summary;
    }

private:
    // Asked between recordings and between segments, so a request already under way runs to its
    // end. Without a closing flag the lease alone decides.
    bool may_go_on() const { return m_client.lease_active() && !(m_options.closing && m_options.closing->load()); }

    // Runs a store change under the lease; the lease's text when revoked.
    template<typename Change>
    auto guarded(Change&& change)
    {
        return m_client.config().lease.with_active(std::forward<Change>(change));
    }

    // A mark that cannot be written is only logged, and the callers count the recording as failed
    // or blocked all the same. The totals therefore tell the verdict, not what reached the disk.
    void mark(store::StoredRecording const& r, std::string_view status, std::string const& error)
    {
        auto marked = guarded([&] { return store::mark_status_in_root(m_root, identity_of(r), status, error); });
        if (!marked)
            logger()->warn("native recording sync could not mark {} {}: {}", r.recording_uuid, status, marked.error());
    }

    // For trouble on the local side, such as an unlistable store or damaged audio; errors from the
    // service go through blocking_error().
    void mark_failed(store::StoredRecording const& r, std::string const& error)
    {
        mark(r, "failed", error);
        ++m_summary.failed_recording_count;
    }

    // Only Terminal changes the stored recording. Every other kind, a 401 or a lost connection
    // included, leaves it as it is for a later pass.
    void blocking_error(store::StoredRecording const& r, NativeRecordingHttpError const& error)
    {
        if (error.kind == Kind::Terminal) {
            mark(r, "blocked", error.message);
            ++m_summary.blocked_recording_count;
            ++m_summary.terminal_error_count;
        } else {
            ++m_summary.retryable_error_count;
        }
    }

    bool heartbeat_is_fresh(store::StoredRecording const& r) const
    {
        auto at = parse_rfc3339(r.last_heartbeat_at);
        if (!at)
            return true; // unreadable: as before, keep it alive
        // The limit is inclusive: a heartbeat exactly 30 s old is still fresh. One dated in the
        // future gives a negative age and is fresh too.
        return m_options.now() - *at <= kStaleHeartbeatAfter;
    }

    // The order matters: the service hears of a stop before it is asked for its status, and the
    // count is declared before segments are judged against that status. An early return skips
    // finish() as well, so the recording stays for a later pass.
    void recording(store::StoredRecording const& r)
    {
        std::string_view const uuid = r.recording_uuid;
        // A requested stop rules out the heartbeat, whatever the status. It is sent again on each
        // pass that still finds the recording listed and not failed or blocked.
        if (r.status == "active" && !r.stop_requested_at) {
            if (!heartbeat_is_fresh(r)) {
                logger()->info("native recording sync: {} has no local heartbeat for over {} s; not kept alive", uuid, kStaleHeartbeatAfter.count());
            } else if (auto beat = m_client.heartbeat(uuid, r.owner_client_id)) {
                ++m_summary.server_heartbeat_count;
            } else {
                // Neither a failed heartbeat nor a stale one ends the work: segments already on
                // disk are still delivered below.
                ++m_summary.retryable_error_count;
            }
        } else if (r.stop_requested_at) {
            auto stopped = m_client.request_stop(uuid, r.owner_client_id);
            if (!stopped) {
                if (stopped.error().kind == Kind::Terminal) {
                    // A terminal refusal of the stop does not block the recording. The status
                    // fetched next may show that the service already holds the segments, and then
                    // the local copies can be cleared.
                    ++m_summary.terminal_error_count;
                } else {
                    ++m_summary.retryable_error_count;
                    return;
                }
            }
        }

        auto status = m_client.fetch_segment_manifest_status(uuid);
        if (!status) {
            // Counted as retryable whatever its kind, so a failed status query never blocks a
            // recording.
            ++m_summary.retryable_error_count;
            return;
        }

        // The count and the closing time are dereferenced below and must be present. The missing
        // declaration time keeps a recorded declaration from being sent again.
        if (r.status == "pending_stop" && r.expected_segment_count && r.capture_closed_at && !r.stop_manifest_declared_at) {
            // A capture cut short by a crash is closed with the count of its segments on
            // disk, and those already delivered are no longer there: the service's own
            // confirmations extend the range.
            std::uint64_t count = *r.expected_segment_count;
            // The highest confirmed index sets the lower bound: a stored count of 3 with segments
            // 0 to 4 confirmed becomes 5. The order of the list does not matter, and the count
            // cannot shrink.
            for (auto index : status->confirmed_segment_indexes)
                count = std::max(count, index + 1);
            if (count != *r.expected_segment_count) {
                // Kept, so whoever declares next names the same count.
                auto kept = guarded([&]() -> store::Result<void> {
                    auto dir = NUVRA_TRY_VALUE(store::recording_dir_from_storage_root(m_root, uuid));
                    return store::mark_capture_closed_in_dir(dir, identity_of(r), count, r.stop_requested_at, *r.capture_closed_at, r.last_error);
                });
                // The declaration goes out with the extended count even when it could not be kept.
                if (!kept)
                    logger()->warn("native recording sync could not keep the segment count {} of {}: {}", count, uuid, kept.error());
            }
            auto declared = m_client.declare_stop_manifest(uuid, r.owner_client_id, count, *r.capture_closed_at);
            if (!declared) {
                blocking_error(r, declared.error());
                return;
            }
            // Recorded after the service has accepted, not before: if the program ends in between,
            // the next pass declares once more instead of leaving the service without a count.
            auto recorded = guarded([&]() -> store::Result<void> {
                NUVRA_TRY(store::mark_stop_manifest_declared_in_root(m_root, identity_of(r)));
                return {};
            });
            if (recorded)
                ++m_summary.declared_stop_manifest_count;
            else
                logger()->warn("native recording sync could not record the stop declaration of {}: {}", uuid, recorded.error());
            // The earlier answer predates the declaration, which may have changed the recording's
            // state, and segments() decides from this status whether audio is still accepted.
            auto again = m_client.fetch_segment_manifest_status(uuid);
            if (!again) {
                ++m_summary.retryable_error_count;
                return;
            }
            status = std::move(again);
        }

        segments(r, *status);
        // Runs even when segments() stopped early; what the store then reports decides whether the
        // recording goes.
        finish(r);
    }

    void segments(store::StoredRecording const& r, SegmentManifestStatus const& status)
    {
        std::string_view const uuid = r.recording_uuid;
        // Once its capture is closed nothing writes the recording: audio whose metadata a
        // crash or a full disk kept from being written is given it, and sent.
        if (r.status == "pending_stop" && r.capture_closed_at) {
            auto repaired = guarded([&]() -> store::Result<void> {
                auto dir = NUVRA_TRY_VALUE(store::recording_dir_from_storage_root(m_root, uuid));
                store::RecoveryReport report;
                return store::repair_segments_in_dir(dir / "segments", r.session_uuid, uuid, report);
            });
            // A failed repair does not stop delivery; the segments that can be listed are still
            // tried.
            if (!repaired)
                logger()->warn("native recording sync could not repair the segments of {}: {}", uuid, repaired.error());
        }
        auto indexes = store::get_native_segment_indexes_in_root(m_root, uuid);
        if (!indexes) {
            mark_failed(r, indexes.error());
            return;
        }
        // Leaving before the check for an open recording means that one without local audio is not
        // blocked for being closed.
        if (indexes->empty())
            return;
        std::set<std::uint64_t> const confirmed(status.confirmed_segment_indexes.begin(), status.confirmed_segment_indexes.end());
        bool const all_confirmed = std::ranges::all_of(*indexes, [&](std::uint64_t i) { return confirmed.contains(i); });
        static constexpr std::string_view open_states[] = { "stopping", "recording", "stop_requested", "recovery_pending" };
        bool const open = !status.audio_segments_closed_at && std::ranges::find(open_states, status.recording_status) != std::end(open_states);
        // A closed recording is no obstacle when the service holds everything stored here. With 3
        // and 4 on disk and 0 to 4 confirmed, both are deleted below; with only 0 to 3 confirmed,
        // the recording is blocked and both files stay.
        if (!all_confirmed && !open) {
            mark(r, "blocked", not_accepting_text);
            ++m_summary.blocked_recording_count;
            ++m_summary.terminal_error_count;
            return;
        }
        for (auto index : *indexes) {
            if (!may_go_on())
                return;
            if (confirmed.contains(index)) {
                // A deletion that fails is not counted or logged; the segment stays listed and
                // confirmed, so a later pass tries again.
                if (guarded([&] { return store::delete_native_segment_in_root(m_root, uuid, index); }))
                    ++m_summary.skipped_already_confirmed_segment_count;
                continue;
            }
            auto segment = store::get_native_segment_in_root(m_root, uuid, index);
            if (!segment) {
                mark_failed(r, segment.error());
                return;
            }
            // A read that succeeds without a segment is no error: the index is passed over and no
            // counter moves.
            if (!*segment)
                continue;
            auto const& stored = **segment;
            // Sent only as stored: audio that no longer matches its checksum would be
            // refused for ever, or accepted corrupt.
            if (support::sha256_hex(stored.bytes) != stored.metadata.checksum_sha256) {
                mark_failed(r, fmt::format("Audio segment {} does not match its stored SHA-256 checksum; it was not uploaded.", index));
                return;
            }
            // Holds a view of the stored bytes, so the segment read above must stay alive until
            // the upload returns.
            SegmentUpload upload { stored.metadata.segment_index, stored.metadata.byte_size, stored.metadata.checksum_sha256, stored.bytes };
            auto sent = m_client.upload_segment(uuid, upload, r.owner_client_id);
            // The first failed upload ends this recording's turn, and its later segments wait.
            if (!sent) {
                blocking_error(r, sent.error());
                return;
            }
            // Deleted only after the whole upload has succeeded. If the program ends before this,
            // the next pass can find the segment confirmed and delete it without sending it again.
            // The counter needs both the upload and the deletion.
            if (guarded([&] { return store::delete_native_segment_in_root(m_root, uuid, index); }))
                ++m_summary.uploaded_segment_count;
        }
    }

    // As listed at the start of the pass: a stop declared in this pass is removed by the next.
    void finish(store::StoredRecording const& r)
    {
        if (r.status != "pending_stop" || !r.stop_manifest_declared_at)
            return;
        auto removed = guarded([&] { return store::delete_native_recording_if_no_segments_in_root(m_root, r.recording_uuid); });
        if (removed) {
            if (*removed)
                ++m_summary.deleted_local_recording_count;
            return;
        }
        // With the lease gone the error may be the lease's own, which says nothing about the
        // recording, so it is not counted as failed.
        if (m_client.lease_active())
            mark_failed(r, removed.error());
    }

    fs::path m_root;
    NativeRecordingHttpClient& m_client;
    PassOptions const& m_options;
    NativeRecordingSyncRunSummary m_summary;
};

}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The first 19 characters have fixed places. The length test stands before the first direct
    // index, and short-circuiting keeps a shorter text from being read past its end.
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' || !digits(t, 8, 2, day)
        || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':'
        || !digits(t, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    std::chrono::nanoseconds fraction { 0 };
    if (at < t.size() && t[at] == '.') {
        ++at;
        std::size_t start = at;
        std::int64_t ns = 0;
        std::size_t used = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut off, not
            // rounded.
            if (used < 9) {
                ns = ns * 10 + (t[at] - '0');
                ++used;
            }
            ++at;
        }
        if (at == start)
            return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit used, and eight
        // more steps make it 500000000.
        for (; used < 9; ++used)
            ns *= 10;
        fraction = std::chrono::nanoseconds(ns);
    }
    int offset_minutes = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh = 0, om = 0;
        // The offset takes six characters from the sign on: two digits, a colon, two digits.
        // "+05:30" gives 330 minutes and "-08:00" gives -480.
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om))
            return std::nullopt;
        offset_minutes = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        // A time without a zone is refused instead of being taken as UTC.
        return std::nullopt;
    }
    // Text after the zone is refused. Second 60 is let through for leap seconds and lands on the
    // start of the next minute; a day too high for its month is caught by ok() below.
    if (at != t.size() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::chrono::year_month_day ymd { std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(static_cast<unsigned>(day)) };
    if (!ymd.ok())
        return std::nullopt;
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
    auto point = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second)
        - std::chrono::minutes(offset_minutes);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(point + fraction);
}

std::expected<NativeRecordingSyncRunSummary, std::string> sync_once(fs::path const& root, NativeRecordingHttpClient& client, PassOptions const& options)
{
    // Held for the whole pass, its requests included, so a second caller waits until the first
    // pass is over.
    std::scoped_lock lock(pass_mutex());
    return Pass(root, client, options).run();
}

std::expected<NativeRecordingSyncRunSummary, std::string> flush_once_in_root(
    fs::path const& root, NativeRecordingSyncConfigManager& config, SyncClientOptions const& options)
{
    NUVRA_TRY(store::ensure_storage_root_at(root));
    auto current = NUVRA_TRY_VALUE(config.current_active());
    auto client = NUVRA_TRY_VALUE(NativeRecordingHttpClient::create(std::move(current), options));
    // Runs with default options and so without a closing flag: this pass ends early only when the
    // lease is revoked.
    return sync_once(root, client);
}

}
