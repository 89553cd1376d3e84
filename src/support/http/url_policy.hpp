#pragma once
// Which URLs the one HTTP transport may reach. Session tokens and clinical audio travel over
// it, so only https is allowed, plus plain http to the loopback interface (the local fake
// service). Anything else (file://, ftp://, http to a remote host, user info in the URL) is
// refused before a connection is made.

#include <expected>
#include <string>
#include <string_view>

namespace nuvra::support::http {

enum class Scheme { Https,
    LoopbackHttp };

struct UrlTarget {
    Scheme scheme;
    bool loopback; // the host is a loopback name or address
};

// How the URL may be fetched, or why it may not (the text never holds the URL, only its
// scheme, so it is safe in logs and error values).
[[nodiscard]] std::expected<UrlTarget, std::string> check_url(std::string_view url);

// localhost, 127.0.0.0/8 in dotted form, or [::1] (the bracketed form URLs use).
[[nodiscard]] bool is_loopback_host(std::string_view host);

// True in builds that trust a test CA (development and test builds): there a loopback
// origin on any port stands for the service. Release builds answer false.
[[nodiscard]] bool test_origins_allowed();

// The URL cut before its query and fragment: what may appear in a log line.
[[nodiscard]] std::string without_query(std::string_view url);

}
