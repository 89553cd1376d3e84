#pragma once
// How both recording paths talk to the service: the request a service call makes (the
// four headers, the token read from the lease at that moment and checked, a JSON body), the
// lease protocol around it (credential_lease/leased_request.hpp), how an answer is read
// (success parsed strictly, failure turned into an error, then one more lease check), and a
// presigned segment upload (upload-url, the storage request with exactly the named
// headers, complete). No error text holds the token, a header value or a URL's query.
//
// The two APIs differ on purpose in what they say and in a few rules; a ServiceApi names
// those differences, and each path's client (audio_v3/recording/delivery/http.hpp,
// legacy_recording/sync_http.hpp) passes its own. The client itself keeps no state but its
// configuration: copies share the transport and the lease, and calls from several threads
// at once are fine.

#include "recording_shared/service_config.hpp"
#include "support/http/transport.hpp"
#include "support/try.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::recording_shared {

enum class HttpErrorKind { Credentials,
    Network,
    Unauthenticated,
    Forbidden,
    RateLimited,
    Server,
    Terminal,
    Other };

[[nodiscard]] std::string_view to_string(HttpErrorKind kind);

struct HttpError {
    std::string message;
    HttpErrorKind kind;
    // The status of the service's failed answer; 0 when no failed answer came (no answer,
    // the lease, a success answer that does not read).
    long status { 0 };
    bool operator==(HttpError const&) const = default;
};

// What one recording API's client says and the rules where the APIs differ. Texts are
// written "{text}: {detail}" or, for request_failed, "{text} {status}.".
struct ServiceApi {
    char const* logger_name;
    char const* path_prefix;     // before "{recording}/{tail}"
    char const* client_creation; // the transport could not be made
    char const* network;         // the request did not complete
    char const* revoked_log;     // logged when a 401 revokes the lease
    char const* token_header;    // the token cannot be a header value
    char const* version_header;  // nor the desktop version
    char const* request_failed;  // a failed answer with neither message nor code
    char const* parse_failed;    // a success answer that does not read
    char const* storage_header_name;
    char const* storage_header_value;
    // The kind a failing status says by itself; the storage request's failures are read by
    // this alone.
    std::optional<HttpErrorKind> (*kind_of_status)(long status);
    // A failed service answer whose status said nothing: Terminal when this says so, else
    // Other. code is the body's code, text the chosen text (message, else code, else the
    // request_failed text), with any echo of the token already taken out.
    bool (*is_terminal)(std::optional<std::string> const& code, std::string_view text);
    // Presigned headers that set the request's framing or target are refused by name.
    bool refuse_framing_headers;
    // Audio goes to storage over plain http only when the service itself is on this machine.
    bool plain_storage_only_beside_a_local_service;
};

// A failed answer as the API reads it: message, else code, else the request_failed text;
// the kind by status first, then by is_terminal. secrets are taken out of the text.
[[nodiscard]] HttpError error_from_answer(ServiceApi const& api, long status, std::string_view body, std::span<std::string const> secrets = {});

// The body as a JSON object (duplicate keys refused), or the reader's text.
[[nodiscard]] std::expected<support::json::Json, std::string> parse_object(std::string_view body);

// An object's member that must be an array of u64.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> read_index_list(support::json::Json const& object, std::string_view key);

// {"client_instance_id": …}
[[nodiscard]] std::string client_instance_body(std::string_view client_instance_id);

// What upload-url and complete are told of a segment, and what the storage request carries.
struct SegmentToUpload {
    std::uint64_t segment_index { 0 };
    std::uint64_t byte_size { 0 };
    std::string checksum_sha256;
    std::string bytes;
};

class ServiceClient {
public:
    // The transport's failure in the API's client_creation text.
    [[nodiscard]] static std::expected<ServiceClient, std::string> create(ServiceApi const& api, Config config,
        support::http::Settings const& transport, support::http::Limits service_limits, support::http::Limits storage_limits);

    Config const& config() const { return m_config; }
    ServiceApi const& api() const { return *m_api; }

    // The lease check: success means the lease was active at that instant.
    [[nodiscard]] std::expected<void, HttpError> ensure_active() const;

    // "{path_prefix}{recording}/{tail}"
    [[nodiscard]] std::string path(std::string_view recording, std::string_view tail) const;

    // A service answer, with the token the request carried (to take out of what it says).
    struct Answer {
        support::http::Response response;
        std::string token;
    };
    // The request with the API's headers, sent under the lease; a 401 revokes it.
    [[nodiscard]] std::expected<Answer, HttpError> request(std::string_view method, std::string const& path, std::optional<std::string> body) const;

    // A POST whose answer only has to be a success; then the lease check.
    [[nodiscard]] std::expected<void, HttpError> post(std::string const& path, std::string body) const;

    // A request whose success answer is read by read(body) -> std::expected<T, std::string>.
    template<typename T, typename Reader>
    [[nodiscard]] std::expected<T, HttpError> fetch(std::string_view method, std::string const& path, std::optional<std::string> body, Reader&& read) const
    {
        auto answer = NUVRA_TRY_VALUE(request(method, path, std::move(body)));
        std::expected<T, HttpError> outcome;
        if (auto failed = failure(answer)) {
            outcome = std::unexpected(std::move(*failed));
        } else if (auto value = read(std::string_view(answer.response.body))) {
            outcome = std::move(*value);
        } else {
            outcome = std::unexpected(unreadable(value.error(), answer.token));
        }
        NUVRA_TRY(ensure_active());
        return outcome;
    }

    // upload-url, the storage request with exactly the headers the service named, then
    // complete; the first error ends it. between_requests runs before the second and the
    // third request.
    [[nodiscard]] std::expected<void, HttpError> upload_segment(std::string_view recording, std::string_view client_instance_id,
        SegmentToUpload segment, std::function<void()> const& between_requests = {}) const;

private:
    enum class Revoke { OnUnauthorized,
        Never };

    ServiceClient(ServiceApi const& api, Config config, std::shared_ptr<support::http::Transport> transport,
        support::http::Limits service_limits, support::http::Limits storage_limits);

    [[nodiscard]] std::expected<support::http::Response, HttpError> send(
        support::http::Request const& request, support::http::Limits const& limits, Revoke revoke) const;
    // The error of a failed answer; none for a success.
    [[nodiscard]] std::optional<HttpError> failure(Answer const& answer) const;
    [[nodiscard]] HttpError unreadable(std::string const& detail, std::string const& token) const;

    ServiceApi const* m_api;
    Config m_config;
    std::shared_ptr<support::http::Transport> m_transport;
    support::http::Limits m_service_limits;
    support::http::Limits m_storage_limits;
};

}
