/*
 * Validates the parts of an HTTP request, names status codes and strips secrets from messages. The
 * checks stop at the first bad byte and report its offset, and sorted_header_set applies them to
 * every pair before it reorders anything. Redaction is separate: it works on finished message
 * text, first replacing the secrets it is given and then cutting URL queries. Nothing here keeps
 * state between calls.
 */
#include "support/http/header_rules.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace nuvra::support::http {

namespace {

// The ranges are compared by hand, so the locale has no say and bytes from 0x80 up are refused.
bool is_token_char(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
    // outside the range, '@' becoming 0x60 and '[' 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "GE T" fails with offset 2. The empty text needs its own answer, since the loop would accept it.
std::expected<void, std::string> check_token(std::string_view token)
{
    if (token.empty())
        return std::unexpected(std::string("it is empty"));
    for (std::size_t i = 0; i < token.size(); ++i)
        if (!is_token_char(static_cast<unsigned char>(token[i])))
            return std::unexpected(fmt::format("invalid character at byte offset {}", i));
    return {};
}

}

// Refusing CR and LF keeps a value from ending its line and starting another header; refusing NUL
// keeps it whole when it is later passed on as a C string. Bytes from 0x80 up pass, and so does an
// empty value.
std::expected<void, std::string> check_header_value(std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(fmt::format("forbidden control byte 0x{:02X} at byte offset {}", c, i));
    }
    return {};
}

std::expected<void, std::string> check_header_name(std::string_view name) { return check_token(name); }

std::expected<void, std::string> check_method(std::string_view method) { return check_token(method); }

// One bad pair fails the whole set, and the error tells whether its name or its value was at
// fault.
std::expected<std::vector<std::pair<std::string, std::string>>, HeaderSetError> sorted_header_set(
    std::vector<std::pair<std::string, std::string>> pairs)
{
    for (auto const& [name, value] : pairs) {
        if (auto ok = check_header_name(name); !ok)
            return std::unexpected(HeaderSetError { HeaderSetError::Part::Name, ok.error() });
        if (auto ok = check_header_value(value); !ok)
            return std::unexpected(HeaderSetError { HeaderSetError::Part::Value, ok.error() });
    }
    // The comparison is by byte, so upper case sorts before lower. Stability keeps identically
    // spelled names in the order they came, which the merge below relies on to let the later one
    // win.
    std::stable_sort(pairs.begin(), pairs.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& pair : pairs) {
        // The first spelling in sorted order keeps its place and name and takes the later value:
        // "X-A: 1" and "x-a: 2" end as "X-A: 2". Replacing in place leaves the result sorted. Each
        // name is compared with all those kept, which suits small sets.
        auto same = std::ranges::find_if(out, [&](auto const& kept) { return lower(kept.first) == lower(pair.first); });
        if (same != out.end())
            same->second = std::move(pair.second);
        else
            out.push_back(std::move(pair));
    }
    return out;
}

// The view points at a string literal and so never dangles. An empty result makes status_text
// write the bare number: 299 gives "299".
std::string_view reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

std::string status_text(long status)
{
    auto phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// Secrets are replaced in the order given. When one contains another, the longer must come first,
// or it no longer matches once its inner part has been replaced.
std::string redact(std::string_view text, std::span<std::string const> secrets)
{
    std::string out(text);
    for (auto const& secret : secrets) {
        // Replacing very short strings would shred ordinary words, and an empty one would match at
        // every position without end.
        if (secret.size() < 4)
            continue;
        // The search resumes 10 bytes on, the length of "[redacted]", so inserted text is not
        // searched again for the same secret.
        for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 10))
            out.replace(pos, secret.size(), "[redacted]");
    }
    // Cut the query (and fragment) of anything that looks like a URL: a signed query string
    // is a credential of its own.
    for (auto scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
        auto end = out.find_first_of(" \t\r\n\"'<>", scheme);
        if (end == std::string::npos)
            end = out.size();
        auto query = out.find_first_of("?#", scheme);
        if (query != std::string::npos && query < end)
            out.erase(query, end - query);
    }
    return out;
}

}
