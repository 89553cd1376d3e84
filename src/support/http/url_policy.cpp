/*
 * Decides whether a URL may be fetched by letting libcurl's URL parser split it and judging the
 * parts. check_url runs its tests in order: forbidden characters, parseability, scheme and host
 * present, no user information, then the scheme, where plain http also needs is_loopback_host to
 * accept the host. Hosts are judged by their text alone, with no name lookup. Nothing is shared
 * between calls, and each refusal comes back as a text.
 */
#include "support/http/url_policy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>

namespace nuvra::support::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Null means that curl could not supply the part, most often because the URL lacks it. The text is
// a copy owned by the caller and freed with curl_free.
CurlString part(CURLU* url, CURLUPart which)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK)
        return nullptr;
    return CurlString(value);
}

bool is_loopback_ipv4(std::string_view host)
{
    int octets = 0;
    int first = -1;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        auto end = host.find('.', pos);
        if (end == std::string_view::npos)
            end = host.size();
        auto piece = host.substr(pos, end - pos);
        // At most three digits keeps the number within 999, so from_chars below cannot overflow or
        // fail.
        if (piece.empty() || piece.size() > 3 || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        int value = 0;
        std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (value > 255)
            return false;
        if (octets == 0)
            first = value;
        ++octets;
        pos = end + 1;
        if (end == host.size())
            break;
    }
    return octets == 4 && first == 127;
}

}

bool is_loopback_host(std::string_view host)
{
    // Whole names are compared, so LOCALHOST matches but localhost.example.com does not.
    auto name = lower(host);
    return name == "localhost" || name == "[::1]" || is_loopback_ipv4(name);
}

std::expected<UrlTarget, std::string> check_url(std::string_view url)
{
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return std::unexpected(std::string("URL refused: out of memory"));
    std::string text(url);
    // The explicit length 5 keeps the leading NUL in the set. A NUL in the URL must be caught here
    // because c_str() would show curl only the text before it.
    if (text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos)
        return std::unexpected(std::string("URL refused: it contains white space or control characters"));
    // With flags 0 curl guesses no scheme, so example.com/x is refused, as is a scheme this
    // libcurl does not support.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string("URL refused: it is not an absolute URL"));
    auto scheme_part = part(handle.get(), CURLUPART_SCHEME);
    auto host_part = part(handle.get(), CURLUPART_HOST);
    if (!scheme_part || !host_part)
        return std::unexpected(std::string("URL refused: it is not an absolute URL"));
    if (part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD))
        return std::unexpected(std::string("URL refused: user information in URLs is not allowed"));
    auto scheme = lower(scheme_part.get());
    bool loopback = is_loopback_host(host_part.get());
    if (scheme == "https")
        return UrlTarget { Scheme::Https, loopback };
    if (scheme == "http") {
        if (loopback)
            return UrlTarget { Scheme::LoopbackHttp, true };
        return std::unexpected(std::string("URL refused: plain http is allowed only for loopback hosts"));
    }
    // The scheme is a short token from curl's own list of supported schemes: safe to show.
    return std::unexpected(fmt::format("URL refused: scheme \"{}\" is not allowed", scheme));
}

std::string without_query(std::string_view url)
{
    // Without a query or fragment cut is npos, and substr then keeps the whole URL.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

bool test_origins_allowed()
{
#ifdef NUVRA_HONOUR_TEST_CA_FILE
    return true;
#else
    return false;
#endif
}

}
