#pragma once
// A text the page hands the host to show or say outside the page (what the screen reader
// announces, the save panel's title), made one line of bounded size: a page cannot make the
// screen reader read a document or stretch a window's title.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nuvra::host {

// Control characters and runs of white space become one space, the ends are trimmed, and a
// longer text is cut at `max_bytes` on a character boundary. Error: the text is not UTF-8
// (a header the page percent-encoded may decode to anything), or it says nothing.
[[nodiscard]] std::expected<std::string, std::string> one_line_text(std::string_view text, std::size_t max_bytes);

}
