/*
 * Turns the legacy store's contents into an outbox report. For each stored recording, the metadata
 * from its segments folder is checked against the audio files' sizes and passed with the record to
 * outbox_item, which works out counts, gaps and the follow-up flags without touching the disk. The
 * items are then sorted by recording_uuid and totalled, and the first read error ends the call
 * with no partial report.
 */
#include "legacy_recording/outbox_status.hpp"

#include "support/try.hpp"

#include <algorithm>

namespace nuvra::legacy_recording {

NativeRecordingOutboxItemSnapshot outbox_item(store::StoredRecording const& r, std::vector<store::StoredAudioSegmentMetadata> const& segments)
{
    NativeRecordingOutboxItemSnapshot item;
    item.session_uuid = r.session_uuid;
    item.recording_uuid = r.recording_uuid;
    item.owner_client_id = r.owner_client_id;
    item.local_status = r.status;
    item.expected_segment_count = r.expected_segment_count;
    item.stop_requested_at = r.stop_requested_at;
    item.capture_closed_at = r.capture_closed_at;
    item.stop_manifest_declared_at = r.stop_manifest_declared_at;
    item.last_error = r.last_error;

    // Bytes are summed per metadata entry, while counts and ranges below use distinct sorted
    // indexes.
    std::vector<std::uint64_t> indexes;
    for (auto const& s : segments) {
        indexes.push_back(s.segment_index);
        item.pending_segment_bytes += s.byte_size;
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    item.pending_segment_count = indexes.size();
    if (!indexes.empty()) {
        item.first_pending_segment_index = indexes.front();
        item.last_pending_segment_index = indexes.back();
    }
    // Counts the unbroken run from index 0: {0, 1, 3} gives 2, and {1, 2} gives 0.
    for (std::size_t i = 0; i < indexes.size() && indexes[i] == i; ++i)
        ++item.contiguous_pending_segment_count;
    // Gaps are inclusive pairs within 0..n-1. With n = 6 and indexes {1, 2, 4} they are (0,0),
    // (3,3) and (5,5). Zero is excluded, so n - 1 cannot wrap.
    if (r.expected_segment_count && *r.expected_segment_count > 0) {
        std::uint64_t const n = *r.expected_segment_count;
        std::uint64_t next = 0;
        for (std::uint64_t i : indexes) {
            if (i >= n)
                break;
            if (i > next)
                item.missing_local_segment_ranges.emplace_back(next, i - 1);
            next = i + 1;
        }
        if (next < n)
            item.missing_local_segment_ranges.emplace_back(next, n - 1);
    }
    bool const has_segments = !indexes.empty();
    if (r.status == "failed" || r.status == "blocked") {
        item.needs_manual_attention = true;
    } else if (r.status == "pending_stop") {
        // A declaration needs a known segment count and a closed capture, and is asked for only
        // until one is recorded.
        item.should_declare_stop_manifest = r.expected_segment_count && r.capture_closed_at && !r.stop_manifest_declared_at;
        item.should_upload_segments = has_segments;
    } else {
        item.should_upload_segments = has_segments;
    }
    return item;
}

std::expected<NativeRecordingOutboxSnapshot, std::string> recording_native_outbox_status(host::AppHandle const& app)
{
    auto recordings = NUVRA_TRY_VALUE(store::get_all_recordings(app));
    NativeRecordingOutboxSnapshot snapshot;
    for (auto const& r : recordings) {
        auto dir = NUVRA_TRY_VALUE(store::recording_dir(app, r.recording_uuid));
        auto segments = NUVRA_TRY_VALUE(store::check_segment_files_in_dir(dir / "segments"));
        snapshot.recordings.push_back(outbox_item(r, segments));
    }
    std::stable_sort(snapshot.recordings.begin(), snapshot.recordings.end(),
        [](auto const& a, auto const& b) { return a.recording_uuid < b.recording_uuid; });
    snapshot.recording_count = snapshot.recordings.size();
    for (auto const& item : snapshot.recordings) {
        // A recording with several flags set still counts once.
        if (item.should_upload_segments || item.should_declare_stop_manifest || item.needs_manual_attention)
            ++snapshot.pending_recording_count;
        snapshot.pending_segment_count += item.pending_segment_count;
    }
    return snapshot;
}

}
