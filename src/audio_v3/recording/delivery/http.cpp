/*
 * Gives each delivery request its path, body and answer reader, and leaves the sending to the
 * shared ServiceClient. HttpClient::create binds that client to kDeliveryApi, the table holding
 * this API's texts and its two rule functions; error_from_response applies the same table to a
 * status and body. A heartbeat and a manifest query hand back a parsed answer, while the other
 * calls report just success or an HttpError.
 */
#include "audio_v3/recording/delivery/http.hpp"

#include "support/json.hpp"
#include "support/try.hpp"

#include <fmt/format.h>

namespace nuvra::audio_v3::recording::delivery {

namespace json = support::json;

namespace {

// The kind a status alone says, if any (the rules that come before the body's code).
std::optional<recording_shared::HttpErrorKind> kind_of_status(long status)
{
    if (status == 401)
        return recording_shared::HttpErrorKind::Unauthenticated;
    if (status == 429)
        return recording_shared::HttpErrorKind::RateLimited;
    if (status == 403)
        return recording_shared::HttpErrorKind::Forbidden;
    if (status >= 500 && status <= 599)
        return recording_shared::HttpErrorKind::Server;
    // The pass counts a 408 on a heartbeat towards an unreachable service, as it does a missing
    // answer, and Network does not start the recording's own back-off the way Other and Forbidden
    // do.
    if (status == 408)
        return recording_shared::HttpErrorKind::Network;
    // A 404 or 409 ends up here, and the code in the body then decides the kind.
    return std::nullopt;
}

// An answer without a code compares unequal and so is not terminal. The result has weight in the
// pass: a Terminal upload error marks the recording blocked, and a Terminal cancel error lets its
// folder be removed.
bool is_terminal(std::optional<std::string> const& code, std::string_view) { return code == "recording_segments_closed"; }

constexpr recording_shared::ServiceApi kDeliveryApi {
    .logger_name = "nuvra::audio_v3::recording::delivery::http",
    .path_prefix = "/api/v3/recordings/",
    .client_creation = "Native delivery HTTP client creation failed",
    .network = "Native delivery network error",
    .revoked_log = "the service answered 401: native delivery credentials revoked",
    .token_header = "Invalid session token header",
    .version_header = "Invalid desktop version header",
    .request_failed = "Native delivery request failed with",
    .parse_failed = "Native delivery response JSON parse failed",
    .storage_header_name = "Invalid presigned header name",
    .storage_header_value = "Invalid presigned header value",
    .kind_of_status = kind_of_status,
    .is_terminal = is_terminal,
    .refuse_framing_headers = false,
    .plain_storage_only_beside_a_local_service = false,
};

std::expected<RecordingStatusResponse, std::string> read_recording_status(std::string_view body)
{
    auto object = NUVRA_TRY_VALUE(recording_shared::parse_object(body));
    auto status = NUVRA_TRY_VALUE(json::read_string(object, "status"));
    // The word is passed on unchecked. The pass compares it with the statuses that still take
    // segments, so an unfamiliar one in a heartbeat's answer makes it disavow the recording.
    return RecordingStatusResponse { std::move(status) };
}

std::expected<SegmentManifestStatus, std::string> read_manifest_status(std::string_view body)
{
    auto object = NUVRA_TRY_VALUE(recording_shared::parse_object(body));
    auto recording_status = NUVRA_TRY_VALUE(json::read_string(object, "recording_status"));
    // The pass looks only at whether this is present: any value means the segment list is closed,
    // and the text is not read as a time.
    auto closed_at = NUVRA_TRY_VALUE(json::read_optional_string(object, "audio_segments_closed_at"));
    auto indexes = NUVRA_TRY_VALUE(recording_shared::read_index_list(object, "confirmed_segment_indexes"));
    return SegmentManifestStatus { std::move(recording_status), std::move(closed_at), std::move(indexes) };
}

}

recording_shared::ServiceApi const& delivery_api() { return kDeliveryApi; }

recording_shared::HttpError error_from_response(long status, std::string_view body) { return recording_shared::error_from_answer(kDeliveryApi, status, body); }

HttpClient::HttpClient(recording_shared::ServiceClient service)
    : m_service(std::move(service))
{
}

std::expected<HttpClient, std::string> HttpClient::create(recording_shared::Config config, ClientOptions options)
{
    support::http::Limits limits { options.timeout, std::nullopt, options.max_response_bytes };
    // Both sets of limits are the same here, so one time-out and one answer size cap from options
    // serve for both.
    auto service = NUVRA_TRY_VALUE(recording_shared::ServiceClient::create(kDeliveryApi, std::move(config), options.transport, limits, limits));
    return HttpClient(std::move(service));
}

std::expected<void, recording_shared::HttpError> HttpClient::ensure_active() const { return m_service.ensure_active(); }

std::expected<RecordingStatusResponse, recording_shared::HttpError> HttpClient::heartbeat(std::string_view recording_id, std::string_view client_instance_id)
{
    return m_service.fetch<RecordingStatusResponse>("POST", m_service.path(recording_id, "heartbeat/"), recording_shared::client_instance_body(client_instance_id), read_recording_status);
}

std::expected<SegmentManifestStatus, recording_shared::HttpError> HttpClient::fetch_segment_manifest_status(std::string_view recording_id)
{
    return m_service.fetch<SegmentManifestStatus>("GET", m_service.path(recording_id, "segments/status/"), std::nullopt, read_manifest_status);
}

// The count is one past the highest index: 5 covers segments 0 to 4. The pass takes an Other error
// from this call as a refusal of the count and halts the recording instead of sending it again.
std::expected<void, recording_shared::HttpError> HttpClient::stop(std::string_view recording_id, std::string_view client_instance_id, std::uint64_t segment_count)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    body["segment_count"] = segment_count;
    return m_service.post(m_service.path(recording_id, "stop/"), json::dump(body));
}

std::expected<void, recording_shared::HttpError> HttpClient::cancel(std::string_view recording_id, std::string_view client_instance_id)
{
    return m_service.post(m_service.path(recording_id, "cancel/"), recording_shared::client_instance_body(client_instance_id));
}

std::expected<void, recording_shared::HttpError> HttpClient::report_incident(std::string_view recording_id, std::string_view code, IncidentDetails const& details)
{
    Json detail_object = Json::object();
    // Values go out as JSON strings, numbers included: a lost count of 3 is sent as "3". With no
    // details the object is still there, but empty.
    for (auto const& [key, value] : details)
        detail_object[key] = value;
    Json body = Json::object();
    body["source"] = "tauri";
    body["code"] = code;
    body["details"] = std::move(detail_object);
    return m_service.post(m_service.path(recording_id, "incidents/"), json::dump(body));
}

std::expected<void, recording_shared::HttpError> HttpClient::upload_segment(std::string_view recording_id, std::string_view client_instance_id,
    std::uint64_t segment_index, std::string_view checksum_sha256, std::string pcm, std::function<void()> const& between_requests)
{
    // Taken before pcm is moved into the request, since a moved-from string no longer has a
    // dependable size.
    std::uint64_t const byte_size = pcm.size();
    // At the default time-out of 30 seconds the three requests can block for 90 seconds, plus the
    // time spent in between_requests; the pass uses that callback to keep live recordings'
    // heartbeats going meanwhile.
    return m_service.upload_segment(recording_id, client_instance_id,
        recording_shared::SegmentToUpload { segment_index, byte_size, std::string(checksum_sha256), std::move(pcm) }, between_requests);
}

}
