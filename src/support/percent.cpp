/*
 * Decodes percent-escapes in one pass from left to right, never looking again at a byte it has
 * produced, so %2541 becomes %41 and not A.
 */
#include "support/percent.hpp"

namespace nuvra::support {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text, PlusAsSpace plus)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus == PlusAsSpace::Yes) {
            out.push_back(' ');
            continue;
        }
        // Both digits must lie inside the text, so a trailing %4 is copied unchanged. For %4A the
        // digits give 4 * 16 + 10 = 74, the letter J.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}
