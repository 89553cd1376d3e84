/*
 * Replaces a file so that a reader of the target name finds either the old content or the complete
 * new one. The bytes go to a temporary name in the same directory, are flushed and closed, and
 * only then renamed over the target; flushing the directory afterwards makes the rename itself
 * last. write_file_atomic does not create the directory, so it has to exist beforehand.
 */
#include "audio_v3/recording/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::audio_v3::recording {

namespace {

// Closes on scope exit; close errors on this path are not interesting (read-only or
// already reported).
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closes now and reports the result.
    int close_now()
    {
        int rc = ::close(m_fd);
        // Cleared whatever close returned, so that neither reset() nor the destructor closes the
        // number again; by then it could belong to another open file.
        m_fd = -1;
        return rc;
    }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::string unique_temp_name(std::string_view name)
{
    // The process id separates running processes, the counter the calls within one. Relaxed order
    // is enough because only the number's uniqueness matters. In process 812 the first name for
    // "a.wav" is "a.wav.812-0" followed by kPartialSuffix.
    static std::atomic<std::uint64_t> counter { 0 };
    return fmt::format("{}.{}-{}{}", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed), kPartialSuffix);
}

bool write_all(int fd, std::span<std::uint8_t const> bytes, int& err)
{
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered: if 600 of 1000 are taken, the next turn
        // offers the remaining 400.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<void, std::string> create_private_dir_all(std::filesystem::path const& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("Failed to create directory: {}", os_error_text(ec.value())));
    // Applied to a directory that already existed too, but to dir alone, not to parents created on
    // the way.
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("Failed to restrict directory permissions: {}", os_error_text(errno)));
    return {};
}

std::expected<void, std::string> write_file_atomic(std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes)
{
    auto const target = dir / std::string(name);
    auto const temp = dir / unique_temp_name(name);

    // Created 0600 from the start: no moment where the file is readable by others.
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid())
        return std::unexpected(fmt::format("Failed to create temp file: {}", os_error_text(errno)));
    auto fail = [&](std::string_view what, int err) -> std::expected<void, std::string> {
        // The error number arrives by value because closing and unlinking may change errno before
        // the text is built.
        file.reset();
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{}: {}", what, os_error_text(err)));
    };
    if (::fchmod(file.get(), 0600) != 0)
        return fail("Failed to restrict file permissions", errno);
    int err = 0;
    if (!write_all(file.get(), bytes, err))
        return fail("Failed to write file", err);
    if (::fsync(file.get()) != 0)
        return fail("Failed to fsync file", errno);
    // Some file systems report deferred write errors only at close.
    if (file.close_now() != 0)
        return fail("Failed to write file", errno);

    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int rename_err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("Failed to rename file: {}", os_error_text(rename_err)));
    }

    // The target already has its new content here: an error from now on means the rename may not
    // survive a crash, not that the old file is still in place.
    Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        return std::unexpected(fmt::format("Failed to fsync directory: {}", os_error_text(errno)));
    if (::fsync(directory.get()) != 0)
        return std::unexpected(fmt::format("Failed to fsync directory: {}", os_error_text(errno)));
    return {};
}

}
