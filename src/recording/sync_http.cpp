/*
 * Carries out the recording calls against the service and the segment uploads to storage, all
 * under one leased session. A service call builds its path and body, gets its session headers in
 * service_request and goes out through send, which hands the exchange to the lease protocol. The
 * answer becomes a value or an error with a kind, and the lease is checked again before that
 * outcome is handed back, so a session that ended meanwhile wins over whatever the service said.
 * Uploading a segment puts one storage request between two service calls.
 */
#include "recording/sync_http.hpp"

#include "credential_lease/leased_request.hpp"
#include "support/http/header_rules.hpp"
#include "support/http/url_policy.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace nuvra::recording {

namespace http = support::http;
namespace json = support::json;
using Json = json::Json;
using Kind = SyncHttpErrorKind;

namespace {

constexpr char const* unauthenticated_text = "Native delivery session is no longer authenticated.";

// Looked up as case-sensitive substrings of the error text. Codes and plain wording both appear
// because error_from_response uses the message when there is one and the code only when there is
// none.
constexpr std::array<std::string_view, 6> kTerminalPhrases {
    "audio_segment_manifest_closed",
    "recording_already_finalized",
    "recording_not_accepting_segments",
    "not accepting audio segments",
    "not recoverable",
    "recovery window expired",
};

// Presigned headers that would fight the transport over the request's framing or target.
constexpr std::array<std::string_view, 4> kFramingHeaders { "content-length", "transfer-encoding", "connection", "host" };

auto logger() { return support::log::get("nuvra::recording::sync_http"); }

NativeRecordingHttpError credentials(std::string message) { return { std::move(message), Kind::Credentials }; }
NativeRecordingHttpError other(std::string message) { return { std::move(message), Kind::Other }; }

// A redirect or a 304 that reaches this point counts as a failure, since only the 2xx range
// passes.
bool is_success(long status) { return status >= 200 && status <= 299; }

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for bytes above 0x7F.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::expected<Json, std::string> parse_object(std::string_view body)
{
    auto value = json::parse(body, json::Duplicates::Refuse);
    if (!value)
        return std::unexpected(value.error());
    // Valid JSON such as null or [1] stops here with a type error, so callers can look up fields
    // without testing the shape again.
    if (!value->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a map", json::type_name(*value)));
    return value;
}

NativeRecordingHttpError parse_failure(std::string const& detail)
{
    return other(fmt::format("Native recording HTTP response JSON parse failed: {}", detail));
}

// Reads the fields one by one and returns the first problem found, so a caller gets a complete
// status or none. The two counts are the service's own figures and are not worked out from the
// index list.
std::expected<SegmentManifestStatus, std::string> read_manifest_status(std::string_view body)
{
    auto object = parse_object(body);
    if (!object)
        return std::unexpected(object.error());
    SegmentManifestStatus status;
    auto uuid = json::read_string(*object, "recording_uuid");
    if (!uuid)
        return std::unexpected(uuid.error());
    auto recording_status = json::read_string(*object, "recording_status");
    if (!recording_status)
        return std::unexpected(recording_status.error());
    auto expected = json::read_optional_u64(*object, "expected_segment_count");
    if (!expected)
        return std::unexpected(expected.error());
    auto closed = json::read_optional_string(*object, "audio_segments_closed_at");
    if (!closed)
        return std::unexpected(closed.error());
    auto indexes = object->find("confirmed_segment_indexes");
    if (indexes == object->end())
        return std::unexpected(std::string("missing field `confirmed_segment_indexes`"));
    if (!indexes->is_array())
        return std::unexpected(fmt::format("invalid type: {} for field `confirmed_segment_indexes`, expected a sequence", json::type_name(*indexes)));
    for (auto const& item : *indexes) {
        auto index = json::as_u64(item);
        if (!index)
            return std::unexpected(index.error());
        // Indexes are kept in the order received, without sorting or removing repeats.
        status.confirmed_segment_indexes.push_back(*index);
    }
    auto count = json::read_u64(*object, "confirmed_segment_count");
    if (!count)
        return std::unexpected(count.error());
    auto contiguous = json::read_u64(*object, "contiguous_confirmed_segment_count");
    if (!contiguous)
        return std::unexpected(contiguous.error());
    status.recording_uuid = std::move(*uuid);
    status.recording_status = std::move(*recording_status);
    status.expected_segment_count = *expected;
    status.audio_segments_closed_at = std::move(*closed);
    status.confirmed_segment_count = *count;
    status.contiguous_confirmed_segment_count = *contiguous;
    return status;
}

// Holds the service's answer as read. Method, header names and URL are still unchecked text here;
// upload_segment checks them before the request is built.
struct UploadTarget {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::expected<UploadTarget, std::string> read_upload_target(std::string_view body)
{
    auto object = parse_object(body);
    if (!object)
        return std::unexpected(object.error());
    auto url = json::read_string(*object, "upload_url");
    if (!url)
        return std::unexpected(url.error());
    auto method = json::read_string(*object, "method");
    if (!method)
        return std::unexpected(method.error());
    auto headers = object->find("headers");
    if (headers == object->end())
        return std::unexpected(std::string("missing field `headers`"));
    if (!headers->is_object())
        return std::unexpected(fmt::format("invalid type: {} for field `headers`, expected a map", json::type_name(*headers)));
    UploadTarget target { std::move(*url), std::move(*method), {} };
    for (auto const& [name, value] : headers->items()) {
        // Values are not converted: a header sent as the number 5 fails the whole target instead
        // of becoming "5".
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {} for a value of field `headers`, expected a string", json::type_name(value)));
        target.headers.emplace_back(name, value.get<std::string>());
    }
    return target;
}

std::string client_body(std::string_view client_instance_id)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    return json::dump(body);
}

// Both parts are inserted as given and the tail brings its own closing slash: "abc" and "stop/"
// give "/api/recordings/abc/stop/".
std::string recording_path(std::string_view uuid, std::string_view tail) { return fmt::format("/api/recordings/{}/{}", uuid, tail); }

}

bool is_terminal_phrase_text(std::string_view text)
{
    return std::ranges::any_of(kTerminalPhrases, [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// The status is judged before the text, so a phrase counts only for statuses without a kind of
// their own. "recording_already_finalized" with 409 is Terminal, but with 503 it is Server, and a
// 404 without any of the phrases is Other.
Kind classify_http_status(long status, std::string_view text)
{
    if (status == 401)
        return Kind::Unauthenticated;
    if (status == 403)
        return Kind::Forbidden;
    if (status == 429)
        return Kind::RateLimited;
    if (status >= 500 && status <= 599)
        return Kind::Server;
    if (is_terminal_phrase_text(text))
        return Kind::Terminal;
    return Kind::Other;
}

NativeRecordingHttpError error_from_response(long status, std::string_view body)
{
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (auto object = parse_object(body)) {
        auto read_code = json::read_optional_string(*object, "code");
        auto read_message = json::read_optional_string(*object, "message");
        // Both reads must succeed: if one field has the wrong type, the other is ignored too and
        // the status line is used.
        if (read_code && read_message) {
            code = *read_code;
            message = *read_message;
        }
    }
    std::string text = message ? *message : code ? *code : fmt::format("Native recording HTTP request failed with {}.", http::status_text(status));
    auto kind = classify_http_status(status, text);
    return { std::move(text), kind };
}

NativeRecordingHttpClient::NativeRecordingHttpClient(SyncConfig config, std::shared_ptr<http::Transport> transport, SyncClientOptions options)
    : m_config(std::move(config))
    , m_transport(std::move(transport))
    , m_options(std::move(options))
{
}

// The transport is made first, so a client handed out here has one. The options are moved only
// after their transport part has been read.
std::expected<NativeRecordingHttpClient, std::string> NativeRecordingHttpClient::create(SyncConfig config, SyncClientOptions options)
{
    auto transport = http::Transport::create(options.transport);
    if (!transport)
        return std::unexpected(fmt::format("Native recording HTTP client creation failed: {}", transport.error()));
    return NativeRecordingHttpClient(std::move(config), std::move(*transport), std::move(options));
}

// Runs an empty action through the configuration's active check, so the result says only whether
// the lease still holds. It is called after a service reply because the lease can end while the
// request is under way.
std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::ensure_active() const
{
    auto active = m_config.with_active([]() -> std::expected<void, std::string> { return {}; });
    if (!active)
        return std::unexpected(credentials(active.error()));
    return {};
}

namespace {

// This path's texts around the lease protocol both upload clients share.
struct SyncErrorPolicy {
    using Error = NativeRecordingHttpError;
    Error credentials(std::string text) const { return { std::move(text), Kind::Credentials }; }
    Error network(std::string text) const { return { fmt::format("Native recording HTTP network error: {}", text), Kind::Network }; }
    Error unauthenticated() const
    {
        logger()->info("the service answered 401: native recording sync credentials revoked");
        // The text is fixed, so nothing from the service's answer gets into this error.
        return { unauthenticated_text, Kind::Unauthenticated };
    }
};

}

std::expected<http::Response, NativeRecordingHttpError> NativeRecordingHttpClient::send(
    http::Request const& request, http::Limits const& limits, Revoke revoke) const
{
    auto response = credential_lease::send_under_lease(*m_transport, m_config.lease, request, limits, revoke == Revoke::OnUnauthorized, SyncErrorPolicy {});
    // The query is cut before logging because a presigned URL carries its signature there.
    std::string target = http::without_query(request.url);
    if (!response)
        logger()->debug("{} {} failed: {}", request.method, target, response.error().message);
    else
        logger()->debug("{} {} -> {}", request.method, target, response->status);
    return response;
}

// Asks the lease for the token on each call instead of keeping one, so a lease that gives none
// ends the call before anything is sent. Token and version are checked as header values before
// they are used, and a bad one is reported as a credentials error.
std::expected<http::Response, NativeRecordingHttpError> NativeRecordingHttpClient::service_request(
    std::string_view method, std::string const& path, std::optional<std::string> body) const
{
    auto token = m_config.lease.token();
    if (!token)
        return std::unexpected(credentials(token.error()));
    if (auto ok = http::check_header_value(*token); !ok)
        return std::unexpected(credentials(fmt::format("Invalid native sync session token header: {}", ok.error())));
    if (auto ok = http::check_header_value(m_config.desktop_version); !ok)
        return std::unexpected(credentials(fmt::format("Invalid native sync desktop version header: {}", ok.error())));
    http::Request request {
        std::string(method),
        m_config.api_base_url + path,
        {
            { "Accept", "application/json" },
            { "Content-Type", "application/json" },
            { "x-session-token", std::move(*token) },
            { "x-desktop-version", m_config.desktop_version },
        },
        std::move(body),
    };
    // Index 2 is the x-session-token entry in the list above, after Accept (0) and Content-Type
    // (1). The token was moved into the request, so it is copied back from there; reordering the
    // headers without changing this index would make the redaction below hide the wrong value.
    std::string sent_token = request.headers[2].value;
    auto response = send(request, http::Limits { m_options.timeout, std::nullopt, 1024 * 1024 }, Revoke::OnUnauthorized);
    if (response && !is_success(response->status)) {
        // The service's own message could quote what it was sent.
        response->body = http::redact(response->body, std::span(&sent_token, 1));
    }
    return response;
}

// Sends and reports only success or failure; the body of a successful answer is not read. An error
// from the request itself returns at once, while a refusal by status waits for the lease check.
std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::post(std::string const& path, std::string body) const
{
    auto response = service_request("POST", path, std::move(body));
    if (!response)
        return std::unexpected(response.error());
    std::expected<void, NativeRecordingHttpError> outcome;
    // The refusal is stored, not returned, so that the lease check below comes first. If the
    // service answers 409 and the lease ended during the call, the caller sees a credentials error
    // instead of the 409.
    if (!is_success(response->status))
        outcome = std::unexpected(error_from_response(response->status, response->body));
    if (auto active = ensure_active(); !active)
        return std::unexpected(active.error());
    return outcome;
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::heartbeat(std::string_view uuid, std::string_view client_instance_id)
{
    return post(recording_path(uuid, "heartbeat/"), client_body(client_instance_id));
}

std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::request_stop(std::string_view uuid, std::string_view client_instance_id)
{
    return post(recording_path(uuid, "stop-request/"), client_body(client_instance_id));
}

// Unlike request_stop, which sends only the client id, this also states how many segments there
// are and when capture closed. Both values are passed on as given.
std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::declare_stop_manifest(
    std::string_view uuid, std::string_view client_instance_id, std::uint64_t segment_count, std::string_view capture_closed_at)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    body["segment_count"] = segment_count;
    body["capture_closed_at"] = capture_closed_at;
    return post(recording_path(uuid, "stop/"), json::dump(body));
}

std::expected<SegmentManifestStatus, NativeRecordingHttpError> NativeRecordingHttpClient::fetch_segment_manifest_status(std::string_view uuid)
{
    auto response = service_request("GET", recording_path(uuid, "segments/status/"), std::nullopt);
    if (!response)
        return std::unexpected(response.error());
    // Starts out holding an empty status, which must not reach the caller; each branch below
    // replaces it with an error or the parsed value. A 2xx answer that cannot be read becomes an
    // error of kind Other.
    std::expected<SegmentManifestStatus, NativeRecordingHttpError> outcome;
    if (!is_success(response->status)) {
        outcome = std::unexpected(error_from_response(response->status, response->body));
    } else if (auto status = read_manifest_status(response->body)) {
        outcome = std::move(*status);
    } else {
        outcome = std::unexpected(parse_failure(status.error()));
    }
    if (auto active = ensure_active(); !active)
        return std::unexpected(active.error());
    return outcome;
}

// Asks for a target, checks it, sends the bytes to storage, then reports completion. A failure at
// any step returns without the later ones, and a repeated call begins again with a new target
// request.
std::expected<void, NativeRecordingHttpError> NativeRecordingHttpClient::upload_segment(
    std::string_view uuid, SegmentUpload const& segment, std::string_view client_instance_id)
{
    Json metadata = Json::object();
    metadata["client_instance_id"] = client_instance_id;
    metadata["segment_index"] = segment.segment_index;
    metadata["byte_size"] = segment.byte_size;
    metadata["checksum_sha256"] = segment.checksum_sha256;
    // The same text is sent twice, when asking for the target and when reporting completion, so
    // both calls describe the segment identically.
    std::string metadata_text = json::dump(metadata);

    auto answer = service_request("POST", recording_path(uuid, "segments/upload-url/"), metadata_text);
    if (!answer)
        return std::unexpected(answer.error());
    std::expected<UploadTarget, NativeRecordingHttpError> target;
    if (!is_success(answer->status)) {
        target = std::unexpected(error_from_response(answer->status, answer->body));
    } else if (auto read = read_upload_target(answer->body)) {
        target = std::move(*read);
    } else {
        target = std::unexpected(parse_failure(read.error()));
    }
    // Checked before the target is looked at, so no audio leaves under a lease that ended while
    // the target was being fetched.
    if (auto active = ensure_active(); !active)
        return std::unexpected(active.error());
    if (!target)
        return std::unexpected(target.error());

    if (auto ok = http::check_method(target->method); !ok)
        return std::unexpected(other(fmt::format("Invalid presigned upload method: {}", ok.error())));
    for (auto const& [name, value] : target->headers) {
        // Header names are case-insensitive, so they are lowered before the comparison:
        // "Content-Length" is refused just like "content-length".
        if (std::ranges::find(kFramingHeaders, lower(name)) != kFramingHeaders.end())
            return std::unexpected(other(fmt::format("Invalid presigned upload header name: {} is set by the transport", lower(name))));
    }
    // Empties target->headers; from here on only the returned set may be used.
    auto headers = http::sorted_header_set(std::move(target->headers));
    if (!headers) {
        bool name = headers.error().part == http::HeaderSetError::Part::Name;
        return std::unexpected(other(fmt::format("{}: {}", name ? "Invalid presigned upload header name" : "Invalid presigned upload header value", headers.error().detail)));
    }
    // The audio goes over TLS; plain http only when the service itself is on this machine.
    auto storage = http::check_url(target->url);
    if (!storage)
        return std::unexpected(other(fmt::format("Invalid presigned upload URL: {}", storage.error())));
    auto service = http::check_url(m_config.api_base_url);
    // HTTPS storage passes whatever the service address is. Plain HTTP passes only if the service
    // URL is valid and loopback; a service URL that fails its check counts as remote.
    if (storage->scheme != http::Scheme::Https && !(service && service->loopback))
        return std::unexpected(other("Invalid presigned upload URL: plain HTTP is allowed only when the service is on this machine"));

    // Copies the whole segment into the request body, so the segment is in memory twice during the
    // upload.
    http::Request put { target->method, target->url, {}, std::string(reinterpret_cast<char const*>(segment.bytes.data()), segment.bytes.size()) };
    // Only the presigned headers are added. The session token stays out of this request, because
    // storage is not the service that issued it.
    for (auto& [name, value] : *headers)
        put.headers.push_back({ std::move(name), std::move(value) });
    // The general request timeout is not used here; the upload gets its own stall and connect
    // limits, so a large segment is not bound to the time allowed for a short service call.
    http::Limits limits { std::chrono::milliseconds(0), m_options.upload_stall_timeout, 1024 * 1024, m_options.upload_connect_timeout };
    // A 401 from storage concerns the presigned request and not the session, so it must not revoke
    // the lease.
    auto stored = send(put, limits, Revoke::Never);
    if (!stored)
        return std::unexpected(stored.error());
    if (!is_success(stored->status)) {
        // The text is built from the status alone and leaves out the storage answer's body. The
        // kind thus follows the status: 503 gives Server, 403 gives Forbidden and 404 gives Other.
        auto text = fmt::format("Audio segment S3 upload failed with {}.", http::status_text(stored->status));
        auto kind = classify_http_status(stored->status, text);
        return std::unexpected(NativeRecordingHttpError { std::move(text), kind });
    }
    // Reached only after storage accepted the bytes, so the service is not told of a segment that
    // was not stored. If this call fails, the upload as a whole is reported as failed although the
    // bytes are in storage.
    return post(recording_path(uuid, "segments/complete/"), metadata_text);
}

}
