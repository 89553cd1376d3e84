/*
 * Fits the shared service client to the legacy recording API: a constant table supplies texts,
 * strictness settings and the two callbacks that sort a failed answer into an error kind. The JSON
 * requests build a path from the recording's UUID and a fixed suffix, while a segment upload is
 * handed over whole; sending is left to the shared client. The manifest status is the one answer
 * parsed here, and a field that cannot be read fails the whole parse.
 */
#include "legacy_recording/sync_http.hpp"

#include "support/json.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <array>

namespace nuvra::legacy_recording {

namespace http = support::http;
namespace json = support::json;
using Json = json::Json;
using Kind = SyncHttpErrorKind;

namespace {

// Matched as substrings with exact case, so codes and fragments of prose can share the list. A
// phrase added here widens what counts as Terminal, and the sync pass marks a recording blocked
// when an upload or a stop declaration ends that way.
constexpr std::array<std::string_view, 6> kTerminalPhrases {
    "audio_segment_manifest_closed",
    "recording_already_finalized",
    "recording_not_accepting_segments",
    "not accepting audio segments",
    "not recoverable",
    "recovery window expired",
};

// 408 says nothing by itself here.
std::optional<Kind> kind_of_status(long status)
{
    if (status == 401)
        return Kind::Unauthenticated;
    if (status == 403)
        return Kind::Forbidden;
    if (status == 429)
        return Kind::RateLimited;
    if (status >= 500 && status <= 599)
        return Kind::Server;
    // No value hands the decision to the answer's text.
    return std::nullopt;
}

// The first argument is ignored: in this API the text alone can make an answer terminal.
bool is_terminal(std::optional<std::string> const&, std::string_view text) { return is_terminal_phrase_text(text); }

constexpr recording_shared::ServiceApi kSyncApi {
    .logger_name = "nuvra::legacy_recording::sync_http",
    .path_prefix = "/api/recordings/",
    .client_creation = "Native recording HTTP client creation failed",
    .network = "Native recording HTTP network error",
    .revoked_log = "the service answered 401: native recording sync credentials revoked",
    .token_header = "Invalid native sync session token header",
    .version_header = "Invalid native sync desktop version header",
    .request_failed = "Native recording HTTP request failed with",
    .parse_failed = "Native recording HTTP response JSON parse failed",
    .storage_header_name = "Invalid presigned upload header name",
    .storage_header_value = "Invalid presigned upload header value",
    .kind_of_status = kind_of_status,
    .is_terminal = is_terminal,
    .refuse_framing_headers = true,
    .plain_storage_only_beside_a_local_service = true,
};

std::expected<SegmentManifestStatus, std::string> read_manifest_status(std::string_view body)
{
    // The first read that fails returns its error from here, so no half-filled status gets out.
    // The two counts are taken as sent and not compared with the index list.
    auto object = NUVRA_TRY_VALUE(recording_shared::parse_object(body));
    SegmentManifestStatus status;
    auto uuid = NUVRA_TRY_VALUE(json::read_string(object, "recording_uuid"));
    auto recording_status = NUVRA_TRY_VALUE(json::read_string(object, "recording_status"));
    auto expected = NUVRA_TRY_VALUE(json::read_optional_u64(object, "expected_segment_count"));
    auto closed = NUVRA_TRY_VALUE(json::read_optional_string(object, "audio_segments_closed_at"));
    auto indexes = NUVRA_TRY_VALUE(recording_shared::read_index_list(object, "confirmed_segment_indexes"));
    auto count = NUVRA_TRY_VALUE(json::read_u64(object, "confirmed_segment_count"));
    auto contiguous = NUVRA_TRY_VALUE(json::read_u64(object, "contiguous_confirmed_segment_count"));
    status.recording_uuid = std::move(uuid);
    status.recording_status = std::move(recording_status);
    status.expected_segment_count = expected;
    status.audio_segments_closed_at = std::move(closed);
    status.confirmed_segment_indexes = std::move(indexes);
    status.confirmed_segment_count = count;
    status.contiguous_confirmed_segment_count = contiguous;
    return status;
}

}

recording_shared::ServiceApi const& sync_api() { return kSyncApi; }

bool is_terminal_phrase_text(std::string_view text)
{
    // An empty text holds none of the phrases and gives false.
    return std::ranges::any_of(kTerminalPhrases, [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

Kind classify_http_status(long status, std::string_view text)
{
    // The status outranks the text: 503 with "not recoverable" is Server, while 409 with the same
    // text is Terminal.
    return kind_of_status(status).value_or(is_terminal_phrase_text(text) ? Kind::Terminal : Kind::Other);
}

NativeRecordingHttpError error_from_response(long status, std::string_view body) { return recording_shared::error_from_answer(kSyncApi, status, body); }

NativeRecordingHttpClient::NativeRecordingHttpClient(recording_shared::ServiceClient service)
    : m_service(std::move(service))
{
}

std::expected<NativeRecordingHttpClient, std::string> NativeRecordingHttpClient::create(SyncConfig config, SyncClientOptions options)
{
    // Filled by position, so the order matters: here the total time-out is set and the stall limit
    // left out, and the storage limits below turn that round.
    http::Limits service { options.timeout, std::nullopt, 1024 * 1024 };
    // The presigned body is large: a connection time-out and a stall limit, no total limit.
    http::Limits storage { std::chrono::milliseconds(0), options.upload_stall_timeout, 1024 * 1024, options.upload_connect_timeout };
    // Both limits have the same type, so swapping the last two arguments would still compile and
    // put the large uploads under the JSON requests' total time-out.
    auto client = NUVRA_TRY_VALUE(recording_shared::ServiceClient::create(kSyncApi, std::move(config), options.transport, service, storage));
    return NativeRecordingHttpClient(std::move(client));
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::heartbeat(std::string_view uuid, std::string_view client_instance_id)
{
    return m_service.post(m_service.path(uuid, "heartbeat/"), recording_shared::client_instance_body(client_instance_id));
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::request_stop(std::string_view uuid, std::string_view client_instance_id)
{
    return m_service.post(m_service.path(uuid, "stop-request/"), recording_shared::client_instance_body(client_instance_id));
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::declare_stop_manifest(
    std::string_view uuid, std::string_view client_instance_id, std::uint64_t segment_count, std::string_view capture_closed_at)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    // A count, not the last index: segments 0 to 4 are declared as 5.
    body["segment_count"] = segment_count;
    body["capture_closed_at"] = capture_closed_at;
    return m_service.post(m_service.path(uuid, "stop/"), json::dump(body));
}

std::expected<SegmentManifestStatus, NativeRecordingHttpError> NativeRecordingHttpClient::fetch_segment_manifest_status(std::string_view uuid)
{
    return m_service.fetch<SegmentManifestStatus>("GET", m_service.path(uuid, "segments/status/"), std::nullopt, read_manifest_status);
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::upload_segment(
    std::string_view uuid, SegmentUpload const& segment, std::string_view client_instance_id)
{
    // Pointer and length are given, so zero bytes in the audio survive, and the shared client gets
    // a body of its own instead of a view of the caller's buffer. The size sent beside it comes
    // from the stored metadata, not from this buffer.
    std::string bytes(reinterpret_cast<char const*>(segment.bytes.data()), segment.bytes.size());
    return m_service.upload_segment(uuid, client_instance_id, recording_shared::SegmentToUpload { segment.segment_index, segment.byte_size, segment.checksum_sha256, std::move(bytes) });
}

}
