#pragma once
// The native client of the service's legacy recording API (/api/recordings/{uuid}/…), used
// by the sync worker's passes. Every call blocks the calling thread; copies share the
// transport's connections and the configuration's lease and may be used from several
// threads at once.
//
// It keeps no token: each request reads it from the lease, the lease is checked before
// and after every request, and a 401 from the service (never from the presigned storage
// request) revokes it for good. It is the shared service client (recording_shared/service_client.hpp)
// with this API's policy (sync_api(): texts, the classifier, 408 is Other, the stricter
// presigned checks) and its own answers.

#include "recording_shared/service_client.hpp"
#include "legacy_recording/sync_config.hpp"
#include "support/http/transport.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::legacy_recording {

// One error-kind enum for both paths: Credentials 0, Network 1, Unauthenticated 2,
// Forbidden 3, RateLimited 4, Server 5, Terminal 6, Other 7.
using SyncHttpErrorKind = recording_shared::HttpErrorKind;

using NativeRecordingHttpError = recording_shared::HttpError;

struct SegmentManifestStatus {
    std::string recording_uuid;
    std::string recording_status;
    std::optional<std::uint64_t> expected_segment_count;
    std::optional<std::string> audio_segments_closed_at;
    std::vector<std::uint64_t> confirmed_segment_indexes;
    std::uint64_t confirmed_segment_count { 0 };
    std::uint64_t contiguous_confirmed_segment_count { 0 };
};

// What the upload reads of a stored segment: its stored metadata, not recomputed.
struct SegmentUpload {
    std::uint64_t segment_index { 0 };
    std::uint64_t byte_size { 0 };
    std::string checksum_sha256;
    std::span<std::uint8_t const> bytes;
};

struct SyncClientOptions {
    // Each JSON request, whole.
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    // The presigned body is 320 kB: it gets a connection time-out and fails only when the
    // link stays slower than about a byte a second for stall_timeout, not a total limit
    // a slow link could never meet.
    std::chrono::milliseconds upload_connect_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds upload_stall_timeout { std::chrono::seconds(30) };
    support::http::Settings transport = support::http::Settings::from_environment();
};

[[nodiscard]] bool is_terminal_phrase_text(std::string_view text);

// This API's texts and rules for the shared service client.
[[nodiscard]] recording_shared::ServiceApi const& sync_api();

// 401 Unauthenticated, 403 Forbidden, 429 RateLimited, 5xx Server (status first); else
// Terminal when the text holds one of the six phrases (exact case); else Other (408 too).
[[nodiscard]] SyncHttpErrorKind classify_http_status(long status, std::string_view text);

// The failing answer's message, else its code, else "Native recording HTTP request failed
// with {status} {reason}."; kind by classify_http_status of the chosen text.
[[nodiscard]] NativeRecordingHttpError error_from_response(long status, std::string_view body);

class NativeRecordingHttpClient {
public:
    // "Native recording HTTP client creation failed: {}"
    [[nodiscard]] static std::expected<NativeRecordingHttpClient, std::string> create(SyncConfig config, SyncClientOptions options = {});

    SyncConfig const& config() const { return m_service.config(); }
    [[nodiscard]] bool lease_active() const { return m_service.config().lease.is_active(); }

    [[nodiscard]] std::expected<void, NativeRecordingHttpError> heartbeat(std::string_view recording_uuid, std::string_view client_instance_id);
    [[nodiscard]] std::expected<void, NativeRecordingHttpError> request_stop(std::string_view recording_uuid, std::string_view client_instance_id);
    [[nodiscard]] std::expected<void, NativeRecordingHttpError> declare_stop_manifest(
        std::string_view recording_uuid, std::string_view client_instance_id, std::uint64_t segment_count, std::string_view capture_closed_at);
    [[nodiscard]] std::expected<SegmentManifestStatus, NativeRecordingHttpError> fetch_segment_manifest_status(std::string_view recording_uuid);
    // upload-url, the presigned request, complete; the first error ends it.
    [[nodiscard]] std::expected<void, NativeRecordingHttpError> upload_segment(
        std::string_view recording_uuid, SegmentUpload const& segment, std::string_view client_instance_id);

private:
    explicit NativeRecordingHttpClient(recording_shared::ServiceClient service);

    recording_shared::ServiceClient m_service;
};

}
