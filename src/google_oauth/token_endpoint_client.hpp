#pragma once
// The narrow HTTP client of the sign-in flow: GET the key set, POST the token form. Each
// request has a total time limit, follows no redirect, verifies TLS, caps the body and
// ends at once when the attempt is cancelled. (The shared transport of support/http has no
// way to abort a request that is waiting for bytes, and a cancelled sign-in must drop
// its token request at once; the URL policy is the shared one.)

#include "google_oauth/encoding.hpp"
#include "google_oauth/interrupt.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::google_oauth {

struct HttpAnswer {
    long status { 0 };
    std::string content_type; // empty when absent
    std::string body;
};

enum class HttpFailure {
    Transport,  // connection, TLS, time limit
    TooLarge,   // the body passed the cap
    Interrupted // the attempt was cancelled or ran out of time
};

class TokenEndpointClient {
public:
    virtual ~TokenEndpointClient() = default;
    [[nodiscard]] virtual std::expected<HttpAnswer, HttpFailure> get(std::string const& url,
        Interrupt const& interrupt)
        = 0;
    // Sends the fields form-encoded, asking for JSON.
    [[nodiscard]] virtual std::expected<HttpAnswer, HttpFailure> post_form(std::string const& url,
        FormFields const& fields, Interrupt const& interrupt)
        = 0;
};

struct HttpClientOptions {
    // Trusted roots for tests; the system's store otherwise.
    std::optional<std::string> ca_file;
    std::chrono::milliseconds request_timeout { 15000 };
    std::size_t max_body { 1024 * 1024 };
};

// libcurl over OpenSSL.
[[nodiscard]] std::expected<std::unique_ptr<TokenEndpointClient>, std::string> make_curl_client(
    HttpClientOptions options = {});

// An endpoint the client will talk to: what support/http's URL policy allows (https, or
// http to a loopback host for local stand-ins).
[[nodiscard]] bool is_allowed_endpoint(std::string_view url);

}
