#include "recording_shared/atomic_file.hpp"

#include "recording_shared/store_failure.hpp"
#include "recording_shared/store_file_system.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::recording_shared {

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
    // Through the store's file-system layer.
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closes now and reports the result.
    int close_now()
    {
        int rc = store_file_system().close(m_fd);
        m_fd = -1;
        return rc;
    }
    void reset()
    {
        if (m_fd >= 0)
            store_file_system().close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::string unique_temp_name(std::string_view name)
{
    static std::atomic<std::uint64_t> counter { 0 };
    return fmt::format("{}.{}-{}{}", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed), kPartialSuffix);
}

// ".<name>.tmp-<pid>-<nanoseconds>": hidden, and unique within the process because the
// nanoseconds never repeat (a tie with the previous write takes the next value).
std::string hidden_temp_name(std::string_view name)
{
    static std::atomic<std::uint64_t> last { 0 };
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::uint64_t wanted = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    std::uint64_t previous = last.load(std::memory_order_relaxed);
    std::uint64_t chosen = 0;
    do {
        chosen = wanted > previous ? wanted : previous + 1;
    } while (!last.compare_exchange_weak(previous, chosen, std::memory_order_relaxed));
    bool const printable = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return fmt::format(".{}.tmp-{}-{}", printable ? name : std::string_view("payload"), ::getpid(), chosen);
}

bool write_all(int fd, std::span<std::uint8_t const> bytes, int& err)
{
    while (!bytes.empty()) {
        ssize_t n = store_file_system().write(fd, bytes.data(), bytes.size());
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

// Makes the directory's entries durable: what was created or renamed in it survives a
// power loss once this returned 0.
int fsync_directory(std::filesystem::path const& dir)
{
    Fd directory(store_file_system().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!directory.valid())
        return errno;
    if (store_file_system().fsync(directory.get()) != 0)
        return errno;
    return 0;
}

}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int open_store_dir(std::filesystem::path const& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_DIRECTORY | O_NOFOLLOW on a link gives ENOTDIR on some kernels: say which.
        struct stat st { };
        if (errno == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string store_dir_error_text(int err)
{
    switch (err) {
    case ELOOP: return "the folder is a symbolic link";
    case ENOTDIR: return "the folder is not a directory";
    case EPERM: return "the folder belongs to another user";
    default: return os_error_text(err);
    }
}

std::expected<void, std::string> create_private_dir_all(std::filesystem::path const& dir)
{
    // Each directory made here is flushed into its parent, so a new recording's directory
    // survives a power loss soon after the start.
    auto& files = store_file_system();
    std::filesystem::path prefix;
    for (auto const& part : dir) {
        prefix /= part;
        struct stat st { };
        if (::lstat(prefix.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
            return std::unexpected(store_failure_text(StoreFailure::DirectoryNotCreated, os_error_text(errno)));
        if (files.mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(store_failure_text(StoreFailure::DirectoryNotCreated, os_error_text(errno)));
        auto parent = prefix.parent_path();
        if (int err = fsync_directory(parent.empty() ? std::filesystem::path(".") : parent); err != 0)
            return std::unexpected(store_failure_text(StoreFailure::DirectoryNotSynced, os_error_text(err)));
    }
    struct stat st { };
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(store_failure_text(StoreFailure::DirectoryNotCreated, os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(store_failure_text(StoreFailure::DirectoryNotCreated, os_error_text(EEXIST)));
    Fd opened(open_store_dir(dir));
    if (!opened.valid())
        return std::unexpected(store_failure_text(StoreFailure::DirectoryNotRestricted, store_dir_error_text(errno)));
    if (::fchmod(opened.get(), 0700) != 0)
        return std::unexpected(store_failure_text(StoreFailure::DirectoryNotRestricted, os_error_text(errno)));
    return {};
}

std::expected<void, AtomicWriteFault> atomic_write_core(
    std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes, TempNaming naming)
{
    auto& files = store_file_system();
    auto const target = dir / std::string(name);
    auto const temp = dir / (naming == TempNaming::PartialSuffix ? unique_temp_name(name) : hidden_temp_name(name));
    auto failed = [](AtomicWriteStep step, int err) { return std::unexpected(AtomicWriteFault { step, err }); };

    // Only into a real folder of ours; the temporary file is created with O_NOFOLLOW and
    // the rename replaces a link at the target's name, so no link is ever written through.
    if (Fd checked(open_store_dir(dir)); !checked.valid())
        return failed(AtomicWriteStep::OpenDir, errno);

    // Created 0600 from the start: no moment where the file is readable by others.
    Fd file(files.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid())
        return failed(AtomicWriteStep::CreateTemp, errno);
    auto fail = [&](AtomicWriteStep step, int err) {
        file.reset();
        files.unlink(temp.c_str());
        return failed(step, err);
    };
    if (files.fchmod(file.get(), 0600) != 0)
        return fail(AtomicWriteStep::RestrictMode, errno);
    int err = 0;
    if (!write_all(file.get(), bytes, err))
        return fail(AtomicWriteStep::Write, err);
    if (files.fsync(file.get()) != 0)
        return fail(AtomicWriteStep::Fsync, errno);
    // Some file systems report deferred write errors only at close.
    if (file.close_now() != 0)
        return fail(AtomicWriteStep::Write, errno);

    // POSIX rename replaces the target atomically: a crash leaves the old or the new file.
    if (files.rename(temp.c_str(), target.c_str()) != 0) {
        int rename_err = errno;
        files.unlink(temp.c_str());
        return failed(AtomicWriteStep::Rename, rename_err);
    }

    if (int dir_err = fsync_directory(dir); dir_err != 0)
        return failed(AtomicWriteStep::FsyncDir, dir_err);
    return {};
}

std::expected<void, AtomicWriteError> write_file_atomic_checked(
    std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes)
{
    auto written = atomic_write_core(dir, name, bytes, TempNaming::PartialSuffix);
    if (written)
        return {};
    auto const [step, err] = written.error();
    auto failed = [](std::string text, bool in_place = false) { return std::unexpected(AtomicWriteError { std::move(text), in_place }); };
    switch (step) {
    case AtomicWriteStep::OpenDir: return failed(store_failure_text(StoreFailure::TempFileNotCreated, store_dir_error_text(err)));
    case AtomicWriteStep::CreateTemp: return failed(store_failure_text(StoreFailure::TempFileNotCreated, os_error_text(err)));
    case AtomicWriteStep::RestrictMode: return failed(store_failure_text(StoreFailure::FileNotRestricted, os_error_text(err)));
    case AtomicWriteStep::Write: return failed(store_failure_text(StoreFailure::FileNotWritten, os_error_text(err)));
    case AtomicWriteStep::Fsync: return failed(store_failure_text(StoreFailure::FileNotSynced, os_error_text(err)));
    case AtomicWriteStep::Rename: return failed(store_failure_text(StoreFailure::FileNotRenamed, os_error_text(err)));
    case AtomicWriteStep::FsyncDir: return failed(store_failure_text(StoreFailure::DirectoryNotSynced, os_error_text(err)), true);
    }
    return failed(os_error_text(err));
}

std::expected<void, std::string> write_file_atomic(std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes)
{
    auto written = write_file_atomic_checked(dir, name, bytes);
    if (!written)
        return std::unexpected(std::move(written.error().text));
    return {};
}

}
