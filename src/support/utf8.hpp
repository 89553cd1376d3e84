#pragma once
// UTF-8 well-formedness, for text that arrives from files or the page.

#include <string_view>

namespace nuvra::support {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view text);

}
