#pragma once
// Checks on what a request may carry, shared by every client of the transport. The error
// texts describe the problem by position only: the value itself may be a credential.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::support::http {

// A header value may hold any byte but 0x00-0x08, 0x0A-0x1F and 0x7F (tab is allowed).
[[nodiscard]] std::expected<void, std::string> check_header_value(std::string_view value);

// A header name is a non-empty HTTP token.
[[nodiscard]] std::expected<void, std::string> check_header_name(std::string_view name);

// A method is a non-empty HTTP token, used with its case as given.
[[nodiscard]] std::expected<void, std::string> check_method(std::string_view method);

struct HeaderSetError {
    enum class Part { Name,
        Value } part;
    std::string detail;
};

// Headers named by a peer (a presigned upload's answer) turned into a request's header
// set: checked, in ascending byte order of their names; of names equal but for case, the
// later one's value is kept.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, HeaderSetError> sorted_header_set(
    std::vector<std::pair<std::string, std::string>> pairs);

// The standard reason phrase of a status code, empty when the code has none.
[[nodiscard]] std::string_view reason_phrase(long status);

// "404 Not Found"; a code without a standard phrase is written as its number alone.
[[nodiscard]] std::string status_text(long status);

// The text with every occurrence of each secret (of at least 4 bytes) replaced by
// "[redacted]", and the query of any URL in it cut off. For messages that come from a
// library and might echo what it was given.
[[nodiscard]] std::string redact(std::string_view text, std::span<std::string const> secrets);

}
