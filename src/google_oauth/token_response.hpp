#pragma once
// Reading the token endpoint's answer: the ID token of a success, or the reason word of a
// failure as the sign-in warning names it.

#include "google_oauth/token_endpoint_client.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::google_oauth {

// "application/json", with or without parameters, in any letter case.
// "type/subtype" of a Content-Type value, lower-cased, parameters and blanks dropped.
[[nodiscard]] std::string media_type(std::string_view content_type);
[[nodiscard]] bool is_json_content_type(std::string_view content_type);
// A key set's media types: JSON, or its registered "application/jwk-set+json".
[[nodiscard]] bool is_jwks_content_type(std::string_view content_type);

// The reason for a provider error code (and its description, which only matters for
// "invalid_request").
[[nodiscard]] std::string_view provider_error_reason(std::string_view error, std::optional<std::string_view> description);

// A 200 JSON token response gives its `id_token` (nullopt when absent); anything else
// gives a reason: a provider error's, "invalid_token_response" (unparsable) or
// "unexpected_token_response".
[[nodiscard]] std::expected<std::optional<std::string>, std::string_view> read_token_answer(HttpAnswer const& answer);

}
