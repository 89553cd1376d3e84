#include "host/one_line_text.hpp"

#include <algorithm>

namespace nuvra::host {

namespace {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
// past U+10FFFF.
bool is_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2
            : lead >= 0xe0 && lead < 0xf0                                        ? 3
            : lead >= 0xf0 && lead < 0xf5                                        ? 4
                                                                                 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3f);
        }
        char32_t const smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

bool is_blank(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The length of the longest prefix of at most `limit` bytes that ends between characters.
std::size_t character_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return end;
}

}

std::expected<std::string, std::string> one_line_text(std::string_view text, std::size_t max_bytes)
{
    if (!is_utf8(text))
        return std::unexpected(std::string("the text is not UTF-8"));
    std::string line;
    line.reserve(std::min(text.size(), max_bytes));
    bool pending_space = false;
    for (char c : text) {
        if (is_blank(static_cast<unsigned char>(c))) {
            pending_space = !line.empty();
            continue;
        }
        if (pending_space)
            line += ' ';
        pending_space = false;
        line += c;
        // A few bytes past the cap are enough to find where the last whole character ends.
        if (line.size() > max_bytes + 4)
            break;
    }
    line.resize(character_prefix(line, max_bytes));
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.empty())
        return std::unexpected(std::string("the text is blank"));
    return line;
}

}
