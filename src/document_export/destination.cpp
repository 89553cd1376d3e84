/*
 * Turns a file URL into an absolute path by checking the scheme, then query and fragment, then
 * host, and percent-decoding only what remains.
 */
#include "document_export/destination.hpp"

#include "support/percent.hpp"

#include <algorithm>
#include <cctype>

namespace nuvra::document_export {

std::optional<std::string> local_path_from_url(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto scheme = url.substr(0, colon);
    // Schemes compare without case ("FILE:" is "file:").
    if (scheme.size() != 4 || !std::ranges::equal(scheme, std::string_view("file"), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
        return std::nullopt;
    auto rest = url.substr(colon + 1);
    // Tested before decoding, so "%23" in a file name is accepted while a bare "#" is not.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    std::string_view path;
    if (rest.starts_with("//")) {
        auto authority_end = rest.find('/', 2);
        if (authority_end == std::string_view::npos)
            return std::nullopt;
        auto host = rest.substr(2, authority_end - 2);
        if (!host.empty() && host != "localhost")
            return std::nullopt;
        path = rest.substr(authority_end);
    } else if (rest.starts_with('/')) {
        path = rest;
    } else {
        return std::nullopt; // opaque: "file:x.pdf"
    }
    auto decoded = support::percent_decode(path);
    // A lone "/" or a trailing slash cannot name a file, and a NUL would cut the path short in C
    // calls.
    if (decoded.size() < 2 || decoded.front() != '/' || decoded.back() == '/' || decoded.contains('\0'))
        return std::nullopt;
    return decoded;
}

}
