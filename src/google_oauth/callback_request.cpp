/*
 * Decides whether a request received on the loopback listener is the provider's redirect for this
 * attempt. parse_callback checks the framing, the headers and the path of the request head, then
 * hands the query to parse_callback_query, which checks the state and extracts either a code or a
 * denial. Anything unexpected gives the same refused result, with no reason attached.
 */
#include "google_oauth/callback_request.hpp"

#include "google_oauth/encoding.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace nuvra::google_oauth {

namespace {

namespace http = boost::beast::http;

bool iequals(std::string_view a, std::string_view b)
{
    // The casts matter: std::tolower is undefined for a negative char other than EOF. Ranges of
    // different length compare as unequal.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}

bool digests_equal(std::string_view a, std::string_view b)
{
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    // Hashing first gives two 32-byte values whatever the input lengths, so CRYPTO_memcmp can
    // compare them in a time that does not depend on where they differ.
    SHA256(reinterpret_cast<unsigned char const*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<unsigned char const*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

CallbackResult parse_callback(std::string_view head, std::string_view listener_address, std::string_view expected_state)
{
    if (head.size() > kMaxRequestHead)
        return CallbackResult::refused();

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // Makes the parser stop at the end of the header, so consumed covers the head alone and any
    // byte after it shows up as a difference from head.size().
    parser.eager(false);
    boost::beast::error_code ec;
    auto consumed = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    // The head must be complete and end exactly where the buffer ends: no body bytes and
    // no second, pipelined request.
    if (ec || !parser.is_header_done() || consumed != head.size())
        return CallbackResult::refused();
    auto const& request = parser.get();
    // Beast encodes the version as major times ten plus minor, so these are HTTP/1.0 and HTTP/1.1.
    if (request.version() != 10 && request.version() != 11)
        return CallbackResult::refused();
    if (request.method_string() != "GET")
        return CallbackResult::refused();

    std::size_t headers = 0;
    std::size_t hosts = 0;
    bool host_matches = false;
    for (auto const& field : request) {
        ++headers;
        auto name = std::string_view(field.name_string().data(), field.name_string().size());
        auto value = std::string_view(field.value().data(), field.value().size());
        if (iequals(name, "host")) {
            ++hosts;
            // A later Host field overwrites this result, which is harmless because the count below
            // must be exactly one. The value is compared exactly, unlike the name.
            host_matches = value == listener_address;
        } else if (iequals(name, "content-length")) {
            // A callback carries no body, so a length is tolerated only when it is written exactly
            // as "0"; "00" is refused.
            if (value != "0")
                return CallbackResult::refused();
        } else if (iequals(name, "transfer-encoding")) {
            return CallbackResult::refused();
        }
    }
    // Host must name the address literal: a DNS name pointing at 127.0.0.1 (rebinding)
    // is refused.
    if (headers > kMaxHeaders || hosts != 1 || !host_matches)
        return CallbackResult::refused();

    auto target = std::string_view(request.target().data(), request.target().size());
    // The size test comes before the index, so a target that is just the path is refused without
    // reading past its end. A longer path that merely starts with kCallbackPath fails on the '?'
    // test.
    if (!target.starts_with(kCallbackPath) || target.size() == kCallbackPath.size() || target[kCallbackPath.size()] != '?')
        return CallbackResult::refused();
    if (target.find('#') != std::string_view::npos)
        return CallbackResult::refused();
    return parse_callback_query(target.substr(kCallbackPath.size() + 1), expected_state);
}

CallbackResult parse_callback_query(std::string_view query, std::string_view expected_state)
{
    std::optional<std::string> state;
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::set<std::string_view> seen;
    auto fields = form_decode(query);
    for (auto const& [key, value] : fields) {
        // Any repeated key, whatever its name, makes the request ambiguous.
        if (!seen.insert(key).second)
            return CallbackResult::refused();
        if (key == "state")
            state = value;
        else if (key == "code")
            code = value;
        else if (key == "error")
            error = value;
    }
    // Checked before code and error are considered, so a denial with a wrong state is refused too
    // and cannot end the attempt.
    if (!state || !digests_equal(*state, expected_state))
        return CallbackResult::refused();
    // Equal means both present or both absent; exactly one of them is required.
    if (code.has_value() == error.has_value())
        return CallbackResult::refused();
    if (error)
        return { CallbackResult::Kind::Denied, {}, std::move(*error) };
    if (code->empty() || code->size() > kMaxCodeBytes)
        return CallbackResult::refused();
    // Runs on the decoded value, so an encoded line break such as %0A is caught. Without the cast,
    // bytes from 0x80 up would be negative where char is signed and would count as control
    // characters.
    if (std::ranges::any_of(*code, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return CallbackResult::refused();
    return { CallbackResult::Kind::Code, std::move(*code) };
}

}
