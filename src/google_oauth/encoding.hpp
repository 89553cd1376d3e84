#pragma once
// Byte encodings of the sign-in flow: strict base64url (JWT, PKCE) and the
// application/x-www-form-urlencoded rules of the URL standard (queries, form bodies).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::google_oauth {

// Unpadded base64url.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the URL alphabet, impossible lengths and
// non-zero trailing bits, so that one value has exactly one encoding.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": letters, digits and *-._ stay, space becomes "+", all else %XX.
[[nodiscard]] std::string form_encode(FormFields const& fields);
// The pairs of a query or form body, in order: "+" is a space, %XX is decoded, a "%" not
// followed by two hex digits stays literal, empty segments are skipped.
[[nodiscard]] FormFields form_decode(std::string_view text);

}
