#pragma once
// The one HTTP transport of the program (libcurl underneath). Every request blocks the
// calling thread, times out (30 s by default), never follows a redirect (a 3xx answer is
// returned as it is), speaks HTTP/1.1 with TLS verification always on, may reach only what
// url_policy.hpp allows, and carries exactly the headers it is given: libcurl's defaults
// (Accept, Expect, a form Content-Type) are removed, so the only headers added are Host
// and, with a body, Content-Length. Answers are size-capped.
//
// Thread-safe: a Transport keeps a small pool of connections and serves concurrent callers
// from different handles. Share one per client with std::shared_ptr.

#include "support/http/url_policy.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::support::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(Header const&) const = default;
};
using Headers = std::vector<Header>;

struct Request {
    std::string method;              // an HTTP token, sent with its case as given
    std::string url;                 // sent as given (no dot-segment squashing)
    Headers headers;                 // sent exactly, in this order
    std::optional<std::string> body; // none: no body and no Content-Length
};

struct Response {
    long status { 0 };
    Headers headers; // of the final answer, in arrival order
    std::string body;
};

struct Limits {
    // Whole request, connection included. Zero means no total limit (see idle_timeout).
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    // Fail when no byte arrives for this long (downloads); none by default.
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::size_t max_response_bytes { 1024 * 1024 };
    // Connection set-up alone, when timeout is zero (a long body sent on a slow link).
    std::optional<std::chrono::milliseconds> connect_timeout;
};

enum class ErrorKind {
    UrlRefused,     // the URL policy said no; nothing was sent
    InvalidRequest, // a header or method that cannot be sent; nothing was sent
    Connect,        // name resolution or TCP connection failed
    Tls,            // handshake or certificate verification failed
    Timeout,
    TooLarge, // the answer exceeded max_response_bytes
    Transfer, // the connection broke or the answer was malformed
};

struct Error {
    ErrorKind kind;
    // Free of header values and URL queries: fit for logs and error values.
    std::string message;
};

struct Settings {
    // Trust anchors to verify servers against instead of the system store; used by tests
    // and development runs against the local fake service.
    std::optional<std::filesystem::path> ca_file;

    // The settings of this build: the environment variable NUVRA_TEST_CA_FILE sets ca_file
    // when the build honours it (NUVRA_HONOUR_TEST_CA_FILE, on for development and test
    // builds; release builds turn it off so the trust store cannot be changed from outside).
    static Settings from_environment();
};

// Receives the answer's body in pieces instead of Response::body; returning false aborts
// the transfer (reported as ErrorKind::Transfer).
using BodySink = std::function<bool(std::string_view chunk)>;
// Sees the final answer's status and headers once, before the first byte of its body
// reaches the BodySink (downloads announce their length from it); returning false aborts.
using HeadSink = std::function<bool(long status, Headers const& headers)>;

class Transport {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<Transport>, std::string> create(Settings settings = Settings::from_environment());
    ~Transport();
    Transport(Transport const&) = delete;
    Transport& operator=(Transport const&) = delete;

    [[nodiscard]] std::expected<Response, Error> send(Request const& request, Limits const& limits = {});
    [[nodiscard]] std::expected<Response, Error> send(Request const& request, Limits const& limits, BodySink const& sink);
    [[nodiscard]] std::expected<Response, Error> send(Request const& request, Limits const& limits, BodySink const& sink, HeadSink const& head);

    Settings const& settings() const { return m_settings; }

private:
    struct Pool;
    explicit Transport(Settings settings);

    Settings m_settings;
    std::unique_ptr<Pool> m_pool;
};

}
