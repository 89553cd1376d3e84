/*
 * Sends JSON requests to the recording service under a credential lease and uploads audio segments
 * to presigned storage URLs. Every request goes through send, which applies the lease protocol and
 * logs the outcome; request adds the token and version headers on top, and post and upload_segment
 * build on both. A failed service answer becomes an error whose kind is taken from the status
 * first and the body second. Once a service answer has been read the lease is checked again, and a
 * lease error replaces whatever the answer said. The ServiceApi is held by pointer, so it must
 * outlive the client and its copies.
 */
#include "recording_shared/service_client.hpp"

#include "credential_lease/leased_request.hpp"
#include "support/http/header_rules.hpp"
#include "support/http/url_policy.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace nuvra::recording_shared {

namespace http = support::http;
namespace json = support::json;

namespace {

constexpr char const* unauthenticated_text = "Native delivery session is no longer authenticated.";

// Presigned headers that would fight the transport over the request's framing or target.
constexpr std::array<std::string_view, 4> kFramingHeaders { "content-length", "transfer-encoding", "connection", "host" };

bool is_success(long status) { return status >= 200 && status <= 299; }

HttpError credentials(std::string message) { return { std::move(message), HttpErrorKind::Credentials }; }
HttpError other(std::string message) { return { std::move(message), HttpErrorKind::Other }; }

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters, because std::tolower is undefined for negative char
    // values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The API's texts around the shared lease protocol.
struct LeaseTexts {
    using Error = HttpError;
    ServiceApi const* api;
    HttpError credentials(std::string text) const { return { std::move(text), HttpErrorKind::Credentials }; }
    HttpError network(std::string text) const { return { fmt::format("{}: {}", api->network, text), HttpErrorKind::Network }; }
    // Writes a log line as well as building the error, so it should be called only when a lease is
    // really being given up.
    HttpError unauthenticated() const
    {
        support::log::get(api->logger_name)->info("{}", api->revoked_log);
        return { unauthenticated_text, HttpErrorKind::Unauthenticated };
    }
};

// What the service asks the storage request to be. The values are only known to be strings here;
// upload_segment checks method, headers and URL before using them.
struct UploadTarget {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The first missing or mistyped field ends the read. An empty headers object is accepted, but an
// absent one is an error.
std::expected<UploadTarget, std::string> read_upload_target(std::string_view body)
{
    auto object = NUVRA_TRY_VALUE(parse_object(body));
    auto url = NUVRA_TRY_VALUE(json::read_string(object, "upload_url"));
    auto method = NUVRA_TRY_VALUE(json::read_string(object, "method"));
    auto headers = object.find("headers");
    if (headers == object.end())
        return std::unexpected(std::string("missing field `headers`"));
    if (!headers->is_object())
        return std::unexpected(fmt::format("invalid type: {} for field `headers`, expected a map", json::type_name(*headers)));
    UploadTarget target { std::move(url), std::move(method), {} };
    for (auto const& [name, value] : headers->items()) {
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {} for a value of field `headers`, expected a string", json::type_name(value)));
        target.headers.emplace_back(name, value.get<std::string>());
    }
    return target;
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
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new kind lacks a case.
    return "Other";
}

std::expected<json::Json, std::string> parse_object(std::string_view body)
{
    auto value = NUVRA_TRY_VALUE(json::parse(body, json::Duplicates::Refuse));
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a map", json::type_name(value)));
    return value;
}

// Order and duplicates are kept, so [3, 1, 3] stays as it is, and an empty array gives an empty
// list. One item that is not a u64 fails the whole list.
std::expected<std::vector<std::uint64_t>, std::string> read_index_list(json::Json const& object, std::string_view key)
{
    auto list = object.find(key);
    if (list == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    if (!list->is_array())
        return std::unexpected(fmt::format("invalid type: {} for field `{}`, expected a sequence", json::type_name(*list), key));
    std::vector<std::uint64_t> indexes;
    for (auto const& item : *list) {
        auto index = NUVRA_TRY_VALUE(json::as_u64(item));
        indexes.push_back(index);
    }
    return indexes;
}

std::string client_instance_body(std::string_view client_instance_id)
{
    json::Json body = json::Json::object();
    body["client_instance_id"] = client_instance_id;
    return json::dump(body);
}

HttpError error_from_answer(ServiceApi const& api, long status, std::string_view body, std::span<std::string const> secrets)
{
    std::optional<std::string> code;
    std::optional<std::string> message;
    // An unreadable body counts as one without code and message.
    if (auto object = parse_object(body)) {
        auto read_code = json::read_optional_string(*object, "code");
        auto read_message = json::read_optional_string(*object, "message");
        // Both reads must succeed. If one field has the wrong type, the other is dropped too and
        // the text falls back to the status.
        if (read_code && read_message) {
            code = *read_code;
            message = *read_message;
        }
    }
    // Presence decides, not content: a message that is there but empty still wins over the code.
    std::string text = message ? *message : code ? *code
                                                 : fmt::format("{} {}.", api.request_failed, http::status_text(status));
    // The service's own message could quote what it was sent.
    if (!secrets.empty())
        text = http::redact(text, secrets);
    // value_or evaluates its argument first, so is_terminal is called even when the status has
    // already decided the kind. It must therefore cope with any failing status and have no side
    // effects that matter.
    auto kind = api.kind_of_status(status).value_or(api.is_terminal(code, text) ? HttpErrorKind::Terminal : HttpErrorKind::Other);
    return { std::move(text), kind, status };
}

ServiceClient::ServiceClient(ServiceApi const& api, Config config, std::shared_ptr<http::Transport> transport,
    http::Limits service_limits, http::Limits storage_limits)
    : m_api(&api)
    , m_config(std::move(config))
    , m_transport(std::move(transport))
    , m_service_limits(std::move(service_limits))
    , m_storage_limits(std::move(storage_limits))
{
}

// The constructor is private, so a new client can only come from here, after its transport has
// been made successfully.
std::expected<ServiceClient, std::string> ServiceClient::create(ServiceApi const& api, Config config, http::Settings const& settings,
    http::Limits service_limits, http::Limits storage_limits)
{
    auto transport = http::Transport::create(settings);
    if (!transport)
        return std::unexpected(fmt::format("{}: {}", api.client_creation, transport.error()));
    return ServiceClient(api, std::move(config), std::move(*transport), std::move(service_limits), std::move(storage_limits));
}

std::expected<void, HttpError> ServiceClient::ensure_active() const
{
    if (auto active = credential_lease::check_active(m_config.lease); !active)
        return std::unexpected(credentials(active.error()));
    return {};
}

// Joins the parts as they stand, so recording must already be fit for a URL path. With the prefix
// "/r/", recording "42" and tail "segments/complete/" the result is "/r/42/segments/complete/".
std::string ServiceClient::path(std::string_view recording, std::string_view tail) const
{
    return fmt::format("{}{}/{}", m_api->path_prefix, recording, tail);
}

// A returned response may still carry a failing status; the callers test for that themselves. The
// error side covers a request that did not complete or was stopped by the lease.
std::expected<http::Response, HttpError> ServiceClient::send(http::Request const& request, http::Limits const& limits, Revoke revoke) const
{
    auto response = credential_lease::send_under_lease(*m_transport, m_config.lease, request, limits, revoke == Revoke::OnUnauthorized, LeaseTexts { m_api });
    // Path only: a presigned URL's query is a credential.
    std::string target = http::without_query(request.url);
    auto log = support::log::get(m_api->logger_name);
    if (!response)
        log->debug("{} {} failed: {}", request.method, target, response.error().message);
    else
        log->debug("{} {} -> {}", request.method, target, response->status);
    return response;
}

std::expected<ServiceClient::Answer, HttpError> ServiceClient::request(std::string_view method, std::string const& path, std::optional<std::string> body) const
{
    auto token = m_config.lease.token();
    if (!token)
        return std::unexpected(credentials(token.error()));
    // Checked before the request is built, so a token or version that cannot be a header value
    // ends as a Credentials error and nothing is sent.
    if (auto ok = http::check_header_value(*token); !ok)
        return std::unexpected(credentials(fmt::format("{}: {}", m_api->token_header, ok.error())));
    if (auto ok = http::check_header_value(m_config.desktop_version); !ok)
        return std::unexpected(credentials(fmt::format("{}: {}", m_api->version_header, ok.error())));
    http::Request request {
        std::string(method),
        m_config.api_base_url + path,
        {
            { "Accept", "application/json" },
            { "Content-Type", "application/json" },
            { "x-session-token", *token },
            { "x-desktop-version", m_config.desktop_version },
        },
        std::move(body),
    };
    auto response = NUVRA_TRY_VALUE(send(request, m_service_limits, Revoke::OnUnauthorized));
    // The token that was sent travels with the answer, so later redaction removes that one even if
    // the lease holds another by then.
    return Answer { std::move(response), std::move(*token) };
}

// Does not look at the lease. Callers run ensure_active before they return this error.
std::optional<HttpError> ServiceClient::failure(Answer const& answer) const
{
    if (is_success(answer.response.status))
        return std::nullopt;
    return error_from_answer(*m_api, answer.response.status, answer.response.body, std::span(&answer.token, 1));
}

// The reader's detail may quote part of the body, hence the redaction. The error's status stays 0,
// since the answer itself was a success.
HttpError ServiceClient::unreadable(std::string const& detail, std::string const& token) const
{
    return other(fmt::format("{}: {}", m_api->parse_failed, http::redact(detail, std::span(&token, 1))));
}

std::expected<void, HttpError> ServiceClient::post(std::string const& path, std::string body) const
{
    auto answer = NUVRA_TRY_VALUE(request("POST", path, std::move(body)));
    // The failure is worked out first but returned after the lease check. If a 500 arrives and the
    // lease has ended meanwhile, the caller gets the Credentials error, not the one for the 500.
    auto failed = failure(answer);
    NUVRA_TRY(ensure_active());
    if (failed)
        return std::unexpected(std::move(*failed));
    return {};
}

// The segment is taken by value because its bytes are moved into the storage request. Nothing is
// retried or undone: an error after the storage request leaves the audio stored but unconfirmed.
std::expected<void, HttpError> ServiceClient::upload_segment(std::string_view recording, std::string_view client_instance_id,
    SegmentToUpload segment, std::function<void()> const& between_requests) const
{
    json::Json metadata = json::Json::object();
    metadata["client_instance_id"] = client_instance_id;
    metadata["segment_index"] = segment.segment_index;
    metadata["byte_size"] = segment.byte_size;
    metadata["checksum_sha256"] = segment.checksum_sha256;
    // Dumped once, then copied into the first request and moved into the last, so the service gets
    // the same description of the segment both times.
    std::string metadata_text = json::dump(metadata);

    // 1. Ask for a presigned target.
    auto answer = NUVRA_TRY_VALUE(request("POST", path(recording, "segments/upload-url/"), metadata_text));
    // The outcome is held here instead of returned at once, so that a lease error can take
    // precedence over a failed or unreadable answer.
    std::expected<UploadTarget, HttpError> target;
    if (auto failed = failure(answer)) {
        target = std::unexpected(std::move(*failed));
    } else if (auto read = read_upload_target(answer.response.body)) {
        target = std::move(*read);
    } else {
        target = std::unexpected(unreadable(read.error(), answer.token));
    }
    if (!target) {
        NUVRA_TRY(ensure_active());
        return std::unexpected(target.error());
    }

    // The caller's other business first (a due heartbeat), then the lease check.
    if (between_requests)
        between_requests();
    // The lease can end while the callback runs, so a check made before it would not be enough.
    NUVRA_TRY(ensure_active());
    // 2. Method, header set and the URL itself: the audio goes only over TLS (or to this
    // machine), never to a file or another protocol.
    if (auto ok = http::check_method(target->method); !ok)
        return std::unexpected(other(fmt::format("Invalid presigned upload method: {}", ok.error())));
    if (m_api->refuse_framing_headers) {
        for (auto const& [name, value] : target->headers) {
            // HTTP header names ignore case, so "Content-Length" is lowered before it is compared
            // with the list.
            if (std::ranges::find(kFramingHeaders, lower(name)) != kFramingHeaders.end())
                return std::unexpected(other(fmt::format("{}: {} is set by the transport", m_api->storage_header_name, lower(name))));
        }
    }
    // This moves the headers out of target, so the framing check above has to come first.
    auto headers = http::sorted_header_set(std::move(target->headers));
    if (!headers) {
        bool name = headers.error().part == http::HeaderSetError::Part::Name;
        return std::unexpected(other(fmt::format("{}: {}", name ? m_api->storage_header_name : m_api->storage_header_value, headers.error().detail)));
    }
    auto storage = http::check_url(target->url);
    if (!storage)
        return std::unexpected(other(fmt::format("Invalid presigned upload URL: {}", storage.error())));
    // A base URL that does not pass check_url counts as not local, so plain HTTP storage is
    // refused then as well.
    if (m_api->plain_storage_only_beside_a_local_service && storage->scheme != http::Scheme::Https) {
        auto service = http::check_url(m_config.api_base_url);
        if (!(service && service->loopback))
            return std::unexpected(other("Invalid presigned upload URL: plain HTTP is allowed only when the service is on this machine"));
    }

    // 3. The upload: exactly the named headers, never the token or version; a 401 from
    // storage does not revoke the lease.
    http::Request put { std::move(target->method), std::move(target->url), {}, std::move(segment.bytes) };
    for (auto& [name, value] : *headers)
        put.headers.push_back({ std::move(name), std::move(value) });
    auto stored = NUVRA_TRY_VALUE(send(put, m_storage_limits, Revoke::Never));
    // Storage answers are judged by status alone and their body is not quoted. The error's status
    // field stays 0, because it is kept for the service's own answers; the number appears only in
    // the text.
    if (!is_success(stored.status)) {
        auto kind = m_api->kind_of_status(stored.status).value_or(HttpErrorKind::Other);
        return std::unexpected(HttpError { fmt::format("Audio segment S3 upload failed with {}.", http::status_text(stored.status)), kind });
    }

    // Runs only after storage has accepted the audio. The confirmation then reads the token anew,
    // so it uses whatever the lease holds after the callback.
    if (between_requests)
        between_requests();
    // 4. Confirm it.
    return post(path(recording, "segments/complete/"), std::move(metadata_text));
}

}
