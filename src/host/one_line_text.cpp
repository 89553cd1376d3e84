#include "host/one_line_text.hpp"

#include "support/utf8.hpp"

#include <algorithm>

namespace nuvra::host {

namespace {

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
    if (!support::valid_utf8(text))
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
