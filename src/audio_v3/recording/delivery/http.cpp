#include "audio_v3/recording/delivery/http.hpp"

#include "credential_lease/leased_request.hpp"
#include "support/http/header_rules.hpp"
#include "support/http/url_policy.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <span>

namespace nuvra::audio_v3::recording::delivery {

namespace http = support::http;
namespace json = support::json;

namespace {

constexpr char const* unauthenticated_text = "Native delivery session is no longer authenticated.";

auto logger() { return support::log::get("nuvra::audio_v3::recording::delivery::http"); }

HttpError credentials(std::string message) { return { std::move(message), HttpErrorKind::Credentials }; }
HttpError other(std::string message) { return { std::move(message), HttpErrorKind::Other }; }

bool is_success(long status) { return status >= 200 && status <= 299; }

// The kind a status alone says, if any (the rules that come before the body's code).
std::optional<HttpErrorKind> kind_of_status(long status)
{
    if (status == 401)
        return HttpErrorKind::Unauthenticated;
    if (status == 429)
        return HttpErrorKind::RateLimited;
    if (status == 403)
        return HttpErrorKind::Forbidden;
    if (status >= 500 && status <= 599)
        return HttpErrorKind::Server;
    if (status == 408)
        return HttpErrorKind::Network;
    return std::nullopt;
}

std::expected<Json, std::string> parse_object(std::string_view body)
{
    auto value = json::parse(body, json::Duplicates::Refuse);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a map", json::type_name(*value)));
    return value;
}

HttpError parse_failure(std::string const& detail) { return other(fmt::format("Native delivery response JSON parse failed: {}", detail)); }

std::expected<RecordingStatusResponse, std::string> read_recording_status(std::string_view body)
{
    auto object = parse_object(body);
    if (!object)
        return std::unexpected(object.error());
    auto status = json::read_string(*object, "status");
    if (!status)
        return std::unexpected(status.error());
    return RecordingStatusResponse { std::move(*status) };
}

std::expected<SegmentManifestStatus, std::string> read_manifest_status(std::string_view body)
{
    auto object = parse_object(body);
    if (!object)
        return std::unexpected(object.error());
    auto recording_status = json::read_string(*object, "recording_status");
    if (!recording_status)
        return std::unexpected(recording_status.error());
    auto closed_at = json::read_optional_string(*object, "audio_segments_closed_at");
    if (!closed_at)
        return std::unexpected(closed_at.error());
    auto indexes = object->find("confirmed_segment_indexes");
    if (indexes == object->end())
        return std::unexpected(std::string("missing field `confirmed_segment_indexes`"));
    if (!indexes->is_array())
        return std::unexpected(fmt::format("invalid type: {} for field `confirmed_segment_indexes`, expected a sequence", json::type_name(*indexes)));
    SegmentManifestStatus status { std::move(*recording_status), std::move(*closed_at), {} };
    for (auto const& item : *indexes) {
        auto index = json::as_u64(item);
        if (!index)
            return std::unexpected(index.error());
        status.confirmed_segment_indexes.push_back(*index);
    }
    return status;
}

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
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {} for a value of field `headers`, expected a string", json::type_name(value)));
        target.headers.emplace_back(name, value.get<std::string>());
    }
    return target;
}

Json segment_metadata(std::string_view client_instance_id, std::uint64_t index, std::uint64_t byte_size, std::string_view checksum)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    body["segment_index"] = index;
    body["byte_size"] = byte_size;
    body["checksum_sha256"] = checksum;
    return body;
}

std::string recording_path(std::string_view recording_id, std::string_view tail)
{
    return fmt::format("/api/v3/recordings/{}/{}", recording_id, tail);
}

}

std::string_view to_string(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::Credentials: return "Credentials";
    case HttpErrorKind::Network: return "Network";
    case HttpErrorKind::Unauthenticated: return "Unauthenticated";
    case HttpErrorKind::Forbidden: return "Forbidden";
    case HttpErrorKind::RateLimited: return "RateLimited";
    case HttpErrorKind::Server: return "Server";
    case HttpErrorKind::Terminal: return "Terminal";
    case HttpErrorKind::Other: return "Other";
    }
    return "Other";
}

HttpError error_from_response(long status, std::string_view body)
{
    std::optional<std::string> code;
    std::optional<std::string> message;
    // An unreadable body counts as one without code and message.
    if (auto object = parse_object(body)) {
        auto read_code = json::read_optional_string(*object, "code");
        auto read_message = json::read_optional_string(*object, "message");
        if (read_code && read_message) {
            code = *read_code;
            message = *read_message;
        }
    }
    std::string text = message ? *message : code ? *code : fmt::format("Native delivery request failed with {}.", http::status_text(status));
    HttpErrorKind kind = kind_of_status(status).value_or(code == "recording_segments_closed" ? HttpErrorKind::Terminal : HttpErrorKind::Other);
    return { std::move(text), kind };
}

HttpClient::HttpClient(Config config, std::shared_ptr<http::Transport> transport, ClientOptions options)
    : m_config(std::move(config))
    , m_transport(std::move(transport))
    , m_limits { options.timeout, std::nullopt, options.max_response_bytes }
{
}

std::expected<HttpClient, std::string> HttpClient::create(Config config, ClientOptions options)
{
    auto transport = http::Transport::create(options.transport);
    if (!transport)
        return std::unexpected(fmt::format("Native delivery HTTP client creation failed: {}", transport.error()));
    return HttpClient(std::move(config), std::move(*transport), std::move(options));
}

template<typename T, typename Reader>
std::expected<T, HttpError> HttpClient::read_answer(http::Response const& response, Reader&& read) const
{
    std::expected<T, HttpError> outcome;
    if (!is_success(response.status)) {
        outcome = std::unexpected(answer_error(response.status, response.body));
    } else if (auto value = read(response.body)) {
        outcome = std::move(*value);
    } else {
        outcome = std::unexpected(unreadable(value.error()));
    }
    return after_lease_check(std::move(outcome));
}

HttpError HttpClient::answer_error(long status, std::string_view body) const
{
    auto error = error_from_response(status, body);
    error.message = http::redact(error.message, std::span(&m_request_token, 1));
    return error;
}

HttpError HttpClient::unreadable(std::string const& detail) const
{
    return parse_failure(http::redact(detail, std::span(&m_request_token, 1)));
}

std::expected<void, HttpError> HttpClient::ensure_active() const
{
    auto active = m_config.with_active([]() -> std::expected<void, std::string> { return {}; });
    if (!active)
        return std::unexpected(credentials(active.error()));
    return {};
}

template<typename T>
std::expected<T, HttpError> HttpClient::after_lease_check(std::expected<T, HttpError> outcome) const
{
    if (auto active = ensure_active(); !active)
        return std::unexpected(active.error());
    return outcome;
}

namespace {

// This path's texts around the shared lease protocol.
struct DeliveryErrorPolicy {
    using Error = HttpError;
    HttpError credentials(std::string text) const { return { std::move(text), HttpErrorKind::Credentials }; }
    HttpError network(std::string text) const { return { fmt::format("Native delivery network error: {}", text), HttpErrorKind::Network }; }
    HttpError unauthenticated() const
    {
        logger()->info("the service answered 401: native delivery credentials revoked");
        return { unauthenticated_text, HttpErrorKind::Unauthenticated };
    }
};

}

std::expected<http::Response, HttpError> HttpClient::send(http::Request request, Revoke revoke)
{
    auto response = credential_lease::send_under_lease(*m_transport, m_config.lease, request, m_limits, revoke == Revoke::OnUnauthorized, DeliveryErrorPolicy {});
    // Path only: a presigned URL's query is a credential.
    std::string target = http::without_query(request.url);
    if (!response)
        logger()->debug("{} {} failed: {}", request.method, target, response.error().message);
    else
        logger()->debug("{} {} -> {}", request.method, target, response->status);
    return response;
}

std::expected<http::Response, HttpError> HttpClient::service_request(std::string_view method, std::string const& path, std::optional<Json> const& body)
{
    auto token = m_config.lease.token();
    if (!token)
        return std::unexpected(credentials(token.error()));
    if (auto ok = http::check_header_value(*token); !ok)
        return std::unexpected(credentials(fmt::format("Invalid session token header: {}", ok.error())));
    if (auto ok = http::check_header_value(m_config.desktop_version); !ok)
        return std::unexpected(credentials(fmt::format("Invalid desktop version header: {}", ok.error())));
    m_request_token = *token;
    http::Request request {
        std::string(method),
        m_config.api_base_url + path,
        {
            { "Accept", "application/json" },
            { "Content-Type", "application/json" },
            { "x-session-token", std::move(*token) },
            { "x-desktop-version", m_config.desktop_version },
        },
        body ? std::optional<std::string>(json::dump(*body)) : std::nullopt,
    };
    return send(std::move(request), Revoke::OnUnauthorized);
}

std::expected<void, HttpError> HttpClient::post_ignoring_answer(std::string const& path, Json const& body)
{
    auto response = service_request("POST", path, body);
    if (!response)
        return std::unexpected(response.error());
    std::expected<void, HttpError> outcome;
    if (!is_success(response->status))
        outcome = std::unexpected(answer_error(response->status, response->body));
    return after_lease_check(std::move(outcome));
}

std::expected<RecordingStatusResponse, HttpError> HttpClient::heartbeat(std::string_view recording_id, std::string_view client_instance_id)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    auto response = service_request("POST", recording_path(recording_id, "heartbeat/"), body);
    if (!response)
        return std::unexpected(response.error());
    return read_answer<RecordingStatusResponse>(*response, read_recording_status);
}

std::expected<SegmentManifestStatus, HttpError> HttpClient::fetch_segment_manifest_status(std::string_view recording_id)
{
    auto response = service_request("GET", recording_path(recording_id, "segments/status/"), std::nullopt);
    if (!response)
        return std::unexpected(response.error());
    return read_answer<SegmentManifestStatus>(*response, read_manifest_status);
}

std::expected<void, HttpError> HttpClient::stop(std::string_view recording_id, std::string_view client_instance_id, std::uint64_t segment_count)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    body["segment_count"] = segment_count;
    return post_ignoring_answer(recording_path(recording_id, "stop/"), body);
}

std::expected<void, HttpError> HttpClient::cancel(std::string_view recording_id, std::string_view client_instance_id)
{
    Json body = Json::object();
    body["client_instance_id"] = client_instance_id;
    return post_ignoring_answer(recording_path(recording_id, "cancel/"), body);
}

std::expected<void, HttpError> HttpClient::report_incident(std::string_view recording_id, std::string_view code, IncidentDetails const& details)
{
    Json detail_object = Json::object();
    for (auto const& [key, value] : details)
        detail_object[key] = value;
    Json body = Json::object();
    body["source"] = "tauri";
    body["code"] = code;
    body["details"] = std::move(detail_object);
    return post_ignoring_answer(recording_path(recording_id, "incidents/"), body);
}

std::expected<void, HttpError> HttpClient::upload_segment(std::string_view recording_id, std::string_view client_instance_id,
    std::uint64_t segment_index, std::string_view checksum_sha256, std::string pcm, std::function<void()> const& between_requests)
{
    Json metadata = segment_metadata(client_instance_id, segment_index, pcm.size(), checksum_sha256);

    // 1. Ask for a presigned target.
    auto answer = service_request("POST", recording_path(recording_id, "segments/upload-url/"), metadata);
    if (!answer)
        return std::unexpected(answer.error());
    if (!is_success(answer->status))
        return after_lease_check<void>(std::unexpected(answer_error(answer->status, answer->body)));
    auto target = read_upload_target(answer->body);
    if (!target)
        return after_lease_check<void>(std::unexpected(unreadable(target.error())));

    if (between_requests)
        between_requests();
    // 2. to 4. Lease, method, header set, and the URL itself: the audio goes only over TLS
    // (or to this machine), never to a file or another protocol.
    if (auto active = ensure_active(); !active)
        return std::unexpected(active.error());
    if (auto ok = http::check_method(target->method); !ok)
        return std::unexpected(other(fmt::format("Invalid presigned upload method: {}", ok.error())));
    auto headers = http::sorted_header_set(std::move(target->headers));
    if (!headers) {
        bool name = headers.error().part == http::HeaderSetError::Part::Name;
        return std::unexpected(other(fmt::format("{}: {}", name ? "Invalid presigned header name" : "Invalid presigned header value", headers.error().detail)));
    }
    if (auto ok = http::check_url(target->url); !ok)
        return std::unexpected(other(fmt::format("Invalid presigned upload URL: {}", ok.error())));

    // 5. The upload: exactly the named headers, never the token or version; a 401 from
    // storage does not revoke the lease.
    http::Request put { std::move(target->method), std::move(target->url), {}, std::move(pcm) };
    for (auto& [name, value] : *headers)
        put.headers.push_back({ std::move(name), std::move(value) });
    auto stored = send(std::move(put), Revoke::Never);
    if (!stored)
        return std::unexpected(stored.error());
    if (!is_success(stored->status)) {
        auto kind = kind_of_status(stored->status).value_or(HttpErrorKind::Other);
        return std::unexpected(HttpError { fmt::format("Audio segment S3 upload failed with {}.", http::status_text(stored->status)), kind });
    }

    if (between_requests)
        between_requests();
    // 6. and 7. Confirm it.
    return post_ignoring_answer(recording_path(recording_id, "segments/complete/"), metadata);
}

}
