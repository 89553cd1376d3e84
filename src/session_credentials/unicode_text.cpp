/*
 * Decodes UTF-8 strictly into code points and judges text by them, so that multi-byte spaces and
 * C1 controls are recognised as characters and not as loose bytes. A text that fails to decode
 * counts as unacceptable, never as partly usable. The functions hold no state and can be called
 * from any thread.
 */
#include "session_credentials/unicode_text.hpp"

#include <algorithm>

namespace nuvra::session_credentials {

// The lead byte gives the length, the first payload bits and the smallest value that length may
// encode. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9. One bad sequence discards the whole
// result.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text)
{
    std::vector<char32_t> out;
    // One code point takes at least one byte, so this is never too small.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            cp = byte & 0x1F;
            min = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            cp = byte & 0x0F;
            min = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            cp = byte & 0x07;
            min = 0x10000;
        } else {
            // A stray continuation byte (80..BF) or a lead byte of F8 and above.
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as overlong; F4
        // 90 80 80 gives 0x110000, past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += length;
    }
    return out;
}

// U+200B is not in the set, so a text of that character alone is not blank.
bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Tab and line feed are both white space and controls; the control test refuses them even beside
// visible text.
bool is_non_blank_without_controls(std::string_view text)
{
    auto points = decode_utf8(text);
    if (!points)
        return false;
    if (std::ranges::any_of(*points, is_control))
        return false;
    // all_of is true for an empty range, so empty text is refused here too.
    return !std::ranges::all_of(*points, is_unicode_white_space);
}

}
