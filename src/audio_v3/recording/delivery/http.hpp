#pragma once
// The native client of the service's recording delivery API (/api/v3/recordings/…), used
// by the delivery worker's thread; every call blocks until its answer is in (at most the
// time-out per request, an upload makes three requests).
//
// It never keeps the session token: each request reads it from the configuration's lease,
// checks the lease before and after, and a 401 from the service revokes the lease for good.
// No error text holds the token, a header value or a URL's query string.

#include "audio_v3/recording/delivery/config.hpp"
#include "recording_shared/service_client.hpp"
#include "support/http/transport.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::audio_v3::recording::delivery {

struct RecordingStatusResponse {
    std::string status;
};

struct SegmentManifestStatus {
    std::string recording_status;
    std::optional<std::string> audio_segments_closed_at; // absent reads as none
    std::vector<std::uint64_t> confirmed_segment_indexes;
};

// Incident details; std::map keeps the keys in ascending byte order, as the wire wants.
using IncidentDetails = std::map<std::string, std::string>;

struct ClientOptions {
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    std::size_t max_response_bytes { 1024 * 1024 };
    support::http::Settings transport = support::http::Settings::from_environment();
};

// Copies share the transport (and its connections) and the lease.
class HttpClient {
public:
    // "Native delivery HTTP client creation failed: {e}"
    [[nodiscard]] static std::expected<HttpClient, std::string> create(recording_shared::Config config, ClientOptions options = {});

    recording_shared::Config const& config() const { return m_service.config(); }

    // The lease check: success means the lease was active at that instant.
    [[nodiscard]] std::expected<void, recording_shared::HttpError> ensure_active() const;

    [[nodiscard]] std::expected<RecordingStatusResponse, recording_shared::HttpError> heartbeat(std::string_view recording_id, std::string_view client_instance_id);
    [[nodiscard]] std::expected<SegmentManifestStatus, recording_shared::HttpError> fetch_segment_manifest_status(std::string_view recording_id);
    [[nodiscard]] std::expected<void, recording_shared::HttpError> stop(std::string_view recording_id, std::string_view client_instance_id, std::uint64_t segment_count);
    [[nodiscard]] std::expected<void, recording_shared::HttpError> cancel(std::string_view recording_id, std::string_view client_instance_id);
    [[nodiscard]] std::expected<void, recording_shared::HttpError> report_incident(std::string_view recording_id, std::string_view code, IncidentDetails const& details);

    // upload-url, then the presigned request with exactly the headers the service named,
    // then complete. pcm is the WAV file's bytes after its 44-byte header; checksum_sha256
    // its SHA-256 as 64 lower-case hex digits. between_requests runs before the second and
    // the third request (the caller's other business on this client: a due heartbeat).
    [[nodiscard]] std::expected<void, recording_shared::HttpError> upload_segment(std::string_view recording_id, std::string_view client_instance_id,
        std::uint64_t segment_index, std::string_view checksum_sha256, std::string pcm,
        std::function<void()> const& between_requests = {});

private:
    explicit HttpClient(recording_shared::ServiceClient service);

    recording_shared::ServiceClient m_service;
};

// This API's texts and rules for the shared service client: 408 is a Network error, and
// only the code "recording_segments_closed" makes a failure Terminal.
[[nodiscard]] recording_shared::ServiceApi const& delivery_api();

// How a failed service answer reads: the body's message, else its code, else "Native
// delivery request failed with {status}."; the kind by status first, then by code.
[[nodiscard]] recording_shared::HttpError error_from_response(long status, std::string_view body);

}
