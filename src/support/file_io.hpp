#pragma once
// Writing a whole buffer to a file descriptor, past short writes and interruptions.

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvra::support {

// Writes every byte; false with errno set when a write fails (EIO when one wrote nothing).
[[nodiscard]] bool write_all(int fd, std::string_view bytes);
[[nodiscard]] bool write_all(int fd, std::span<std::uint8_t const> bytes);

}
