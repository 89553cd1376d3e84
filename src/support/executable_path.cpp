/*
 * Reads the executable's link into a buffer that doubles until the whole target fits.
 */
#include "support/executable_path.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace nuvra::support {

std::expected<std::string, std::string> current_executable_path()
{
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer may hold a cut path: 256 bytes read into 256 means another try with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}
