#pragma once
// recording_native_outbox_status: what the legacy path's store still holds for the
// service, per recording (pending segments, gaps in the expected range, and whether the
// recording asks for an upload, a stop declaration or a person's attention). Read-only.

#include "host/app_handle.hpp"
#include "legacy_recording/store.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::legacy_recording {

struct NativeRecordingOutboxItemSnapshot {
    std::string session_uuid;
    std::string recording_uuid;
    std::string owner_client_id;
    std::string local_status;
    std::uint64_t pending_segment_count { 0 };
    std::uint64_t pending_segment_bytes { 0 };
    std::optional<std::uint64_t> first_pending_segment_index;
    std::optional<std::uint64_t> last_pending_segment_index;
    std::uint64_t contiguous_pending_segment_count { 0 };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_local_segment_ranges;
    std::optional<std::uint64_t> expected_segment_count;
    std::optional<std::string> stop_requested_at;
    std::optional<std::string> capture_closed_at;
    std::optional<std::string> stop_manifest_declared_at;
    std::string last_error;
    bool should_upload_segments { false };
    bool should_declare_stop_manifest { false };
    bool needs_manual_attention { false };
};

constexpr auto wire_shape(std::type_identity<NativeRecordingOutboxItemSnapshot>)
{
    using S = NativeRecordingOutboxItemSnapshot;
    using namespace support::wire;
    return shape<S>("NativeRecordingOutboxItemSnapshot", member("session_uuid", &S::session_uuid),
        member("recording_uuid", &S::recording_uuid), member("owner_client_id", &S::owner_client_id),
        member("local_status", &S::local_status), member("pending_segment_count", &S::pending_segment_count),
        member("pending_segment_bytes", &S::pending_segment_bytes), member("first_pending_segment_index", &S::first_pending_segment_index),
        member("last_pending_segment_index", &S::last_pending_segment_index),
        member("contiguous_pending_segment_count", &S::contiguous_pending_segment_count),
        member("missing_local_segment_ranges", &S::missing_local_segment_ranges), member("expected_segment_count", &S::expected_segment_count),
        member("stop_requested_at", &S::stop_requested_at), member("capture_closed_at", &S::capture_closed_at),
        member("stop_manifest_declared_at", &S::stop_manifest_declared_at), member("last_error", &S::last_error),
        member("should_upload_segments", &S::should_upload_segments), member("should_declare_stop_manifest", &S::should_declare_stop_manifest),
        member("needs_manual_attention", &S::needs_manual_attention));
}

struct NativeRecordingOutboxSnapshot {
    std::uint64_t recording_count { 0 };
    std::uint64_t pending_recording_count { 0 };
    std::uint64_t pending_segment_count { 0 };
    std::vector<NativeRecordingOutboxItemSnapshot> recordings;
};

constexpr auto wire_shape(std::type_identity<NativeRecordingOutboxSnapshot>)
{
    using S = NativeRecordingOutboxSnapshot;
    using namespace support::wire;
    return shape<S>("NativeRecordingOutboxSnapshot", member("recording_count", &S::recording_count),
        member("pending_recording_count", &S::pending_recording_count), member("pending_segment_count", &S::pending_segment_count),
        member("recordings", &S::recordings));
}
using support::wire::to_json;

// One item from a stored record and its segments' metadata.
[[nodiscard]] NativeRecordingOutboxItemSnapshot outbox_item(
    store::StoredRecording const& recording, std::vector<store::StoredAudioSegmentMetadata> const& segments);

// Every stored recording; any read error fails the whole call with the store's text. The
// audio files are checked by their status (present, of the size the metadata says), not
// read.
[[nodiscard]] std::expected<NativeRecordingOutboxSnapshot, std::string> recording_native_outbox_status(host::AppHandle const& app);

}
