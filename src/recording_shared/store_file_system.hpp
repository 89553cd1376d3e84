#pragma once
// The system calls through which the recording store changes files: the one place that
// decides what reaches the disk and in which order. Tests put a recording layer in front
// of the real calls to check that order (data flushed before a rename, the directory
// flushed after it) or to make one call fail.

#include <cstddef>
#include <sys/types.h>

namespace nuvra::recording_shared {

class StoreFileSystem {
public:
    virtual ~StoreFileSystem() = default;
    // Each mirrors the system call of its name (-1 and errno on failure).
    virtual int open(char const* path, int flags, mode_t mode);
    virtual int fchmod(int fd, mode_t mode);
    virtual ssize_t write(int fd, void const* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(char const* from, char const* to);
    virtual int unlink(char const* path);
    virtual int mkdir(char const* path, mode_t mode);
};

// The layer the store uses now: the real calls unless a test installed another.
[[nodiscard]] StoreFileSystem& store_file_system();

// Installs a layer for as long as it lives (tests; no store call may run meanwhile on
// another thread that the test does not own).
class ScopedStoreFileSystem {
public:
    explicit ScopedStoreFileSystem(StoreFileSystem& layer);
    ~ScopedStoreFileSystem();
    ScopedStoreFileSystem(ScopedStoreFileSystem const&) = delete;
    ScopedStoreFileSystem& operator=(ScopedStoreFileSystem const&) = delete;

private:
    StoreFileSystem* m_previous;
};

}
