/*
 * Loops over write(2) until the buffer is used up; the byte-span overload only reinterprets its
 * data and shares the loop.
 */
#include "support/file_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace nuvra::support {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // Without this a write that makes no progress would loop forever; errno is set because
        // write leaves it alone when it does not fail.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::span<std::uint8_t const> bytes)
{
    return write_all(fd, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

}
