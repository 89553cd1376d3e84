#pragma once
// The native client of the service's recording delivery API (/api/v3/recordings/…), used
// by the delivery worker's thread; every call blocks until its answer is in (at most the
// time-out per request, an upload makes three requests).
//
// It never keeps the session token: each request reads it from the configuration's lease,
// checks the lease before and after, and a 401 from the service revokes the lease for good.
// No error text holds the token, a header value or a URL's query string.

#include "audio_v3/recording/delivery/config.hpp"
#include "support/http/transport.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::audio_v3::recording::delivery {

enum class HttpErrorKind { Credentials, Network, Unauthenticated, Forbidden, RateLimited, Server, Terminal, Other };

[[nodiscard]] std::string_view to_string(HttpErrorKind kind);

struct HttpError {
    std::string message;
    HttpErrorKind kind;
};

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

// Copies share the transport (and its connections) and the lease. One thread at a time.
class HttpClient {
public:
    // "Native delivery HTTP client creation failed: {e}"
    [[nodiscard]] static std::expected<HttpClient, std::string> create(Config config, ClientOptions options = {});

    Config const& config() const { return m_config; }

    // The lease check: success means the lease was active at that instant.
    [[nodiscard]] std::expected<void, HttpError> ensure_active() const;

    [[nodiscard]] std::expected<RecordingStatusResponse, HttpError> heartbeat(std::string_view recording_id, std::string_view client_instance_id);
    [[nodiscard]] std::expected<SegmentManifestStatus, HttpError> fetch_segment_manifest_status(std::string_view recording_id);
    [[nodiscard]] std::expected<void, HttpError> stop(std::string_view recording_id, std::string_view client_instance_id, std::uint64_t segment_count);
    [[nodiscard]] std::expected<void, HttpError> cancel(std::string_view recording_id, std::string_view client_instance_id);
    [[nodiscard]] std::expected<void, HttpError> report_incident(std::string_view recording_id, std::string_view code, IncidentDetails const& details);

    // upload-url, then the presigned request with exactly the headers the service named,
    // then complete. pcm is the WAV file's bytes after its 44-byte header; checksum_sha256
    // its SHA-256 as 64 lower-case hex digits. between_requests runs before the second and
    // the third request (the caller's other business on this client: a due heartbeat).
    [[nodiscard]] std::expected<void, HttpError> upload_segment(std::string_view recording_id, std::string_view client_instance_id,
        std::uint64_t segment_index, std::string_view checksum_sha256, std::string pcm,
        std::function<void()> const& between_requests = {});

private:
    enum class Revoke { OnUnauthorized, Never };

    HttpClient(Config config, std::shared_ptr<support::http::Transport> transport, ClientOptions options);

    [[nodiscard]] std::expected<support::http::Response, HttpError> service_request(
        std::string_view method, std::string const& path, std::optional<Json> const& body);
    [[nodiscard]] std::expected<support::http::Response, HttpError> send(support::http::Request request, Revoke revoke);
    [[nodiscard]] std::expected<void, HttpError> post_ignoring_answer(std::string const& path, Json const& body);
    // Step 7: a lease that is no longer active replaces any outcome.
    template<typename T>
    [[nodiscard]] std::expected<T, HttpError> after_lease_check(std::expected<T, HttpError> outcome) const;
    // Steps 6 and 7 for an answer that is read: success parsed by read, failure classified.
    template<typename T, typename Reader>
    [[nodiscard]] std::expected<T, HttpError> read_answer(support::http::Response const& response, Reader&& read) const;
    // A failed answer, or an unreadable one, with any echo of the token taken out: the
    // service's own message could quote what it was sent.
    [[nodiscard]] HttpError answer_error(long status, std::string_view body) const;
    [[nodiscard]] HttpError unreadable(std::string const& detail) const;

    Config m_config;
    std::shared_ptr<support::http::Transport> m_transport;
    support::http::Limits m_limits;
    std::string m_request_token; // the token of the request in flight, for scrubbing only
};

// How a failed service answer reads: the body's message, else its code, else "Native
// delivery request failed with {status}."; the kind by status first, then by code.
[[nodiscard]] HttpError error_from_response(long status, std::string_view body);

}
