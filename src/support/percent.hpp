#pragma once
// Percent-decoding shared by the app origin's paths and the sign-in callback's form fields.

#include <string>
#include <string_view>

namespace nuvra::support {

// 0-15 for a hexadecimal digit, -1 for anything else.
[[nodiscard]] int hex_digit_value(char c);

enum class PlusAsSpace { No,
    Yes };

// Decodes every "%XX" with two hex digits into its byte; a '%' without them stays as it is.
// With PlusAsSpace::Yes a '+' becomes a space (form encoding). The result is raw bytes.
[[nodiscard]] std::string percent_decode(std::string_view text, PlusAsSpace plus = PlusAsSpace::No);

}
