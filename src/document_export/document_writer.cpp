/*
 * Replaces a file by writing a temporary one in the same folder, flushing and closing it, then
 * renaming it over the target, so readers see either the old content or the new. A failure once
 * the temporary exists removes it and leaves the target as it was.
 */
#include "document_export/document_writer.hpp"

#include "support/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::document_export {

namespace {

std::string failure(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// The file a target names, following symbolic links (a dangling link names where it
// points to).
std::filesystem::path resolve_target(std::filesystem::path const& target)
{
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec)))
        return target;
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : resolved;
}

// Creates a fresh temporary file in dir (never an existing one); -1 with errno set.
int create_temp(std::filesystem::path const& dir, std::string const& name, std::filesystem::path& temp)
{
    // Shared by all calls, so threads saving the same name get different temporaries; the process
    // id separates processes.
    static std::atomic<std::uint64_t> counter { 0 };
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir / fmt::format(".{}.{}-{}.partial", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
        // O_EXCL turns an existing name into EEXIST, which tries the next counter value; other
        // errors end the loop.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}

std::expected<void, std::string> write_document(std::filesystem::path const& target, std::span<std::uint8_t const> bytes)
{
    // Renaming over a symbolic link would replace the link itself rather than the file it points
    // to.
    auto const file = resolve_target(target);
    auto const dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // Stays empty for a new file, which keeps the mode given at creation.
    std::optional<mode_t> old_mode;
    if (struct stat st {}; ::stat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return std::unexpected(failure("Not a regular file", EISDIR));
        old_mode = st.st_mode & 0777;
    }

    std::filesystem::path temp;
    int fd = create_temp(dir, file.filename().string(), temp);
    if (fd < 0)
        return std::unexpected(failure("Could not create a temporary file", errno));
    auto abandon = [&](std::string_view what) {
        // Saved first, since close and unlink can overwrite errno.
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(failure(what, err));
    };
    // The umask does not apply to fchmod: under umask 022 the temporary starts as 0644, and an old
    // mode of 0664 is restored in full.
    if (old_mode && ::fchmod(fd, *old_mode) != 0)
        return abandon("Could not set the file's mode");
    if (!support::write_all(fd, bytes))
        return abandon("Could not write");
    // Comes before the rename, or a crash could leave the target's name on data that never reached
    // the disk.
    if (::fsync(fd) != 0)
        return abandon("Could not flush");
    // Some file systems report deferred write errors only at close.
    int closed = ::close(fd);
    // Keeps abandon from closing the number again, as another thread may have been given it by
    // then.
    fd = -1;
    if (closed != 0)
        return abandon("Could not write");
    if (::rename(temp.c_str(), file.c_str()) != 0)
        return abandon("Could not replace the file");

    // The new file is in place; flushing the folder only makes the rename durable sooner.
    if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}
