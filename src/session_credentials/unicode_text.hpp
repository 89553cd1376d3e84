#pragma once
// The text rules shared by stored tokens and sign-in page texts: strict UTF-8, Unicode
// White_Space trimming and the C0/C1 control ranges.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvra::session_credentials {

// Code points of well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

[[nodiscard]] bool is_unicode_white_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t c);

// Valid UTF-8, something other than white space, and no control character anywhere.
[[nodiscard]] bool is_non_blank_without_controls(std::string_view text);

}
