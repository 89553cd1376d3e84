/*
 * Forwards file operations to the system through a replaceable layer. An atomic pointer names the
 * layer in use, and null means the real calls. A ScopedStoreFileSystem remembers the pointer it
 * replaced and puts it back, so nested scopes must end in reverse order.
 */
#include "recording_shared/store_file_system.hpp"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::recording_shared {

namespace {

StoreFileSystem& real_calls()
{
    static StoreFileSystem calls;
    return calls;
}

std::atomic<StoreFileSystem*> g_layer { nullptr };

}

// The leading "::" matters here and below: without it the name would find the member itself and
// recurse.
int StoreFileSystem::open(char const* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int StoreFileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
ssize_t StoreFileSystem::write(int fd, void const* data, std::size_t size) { return ::write(fd, data, size); }
int StoreFileSystem::fsync(int fd) { return ::fsync(fd); }
int StoreFileSystem::close(int fd) { return ::close(fd); }
int StoreFileSystem::rename(char const* from, char const* to) { return ::rename(from, to); }
int StoreFileSystem::unlink(char const* path) { return ::unlink(path); }
int StoreFileSystem::mkdir(char const* path, mode_t mode) { return ::mkdir(path, mode); }

StoreFileSystem& store_file_system()
{
    // Acquire pairs with the installing exchange, so a thread that sees a layer also sees it fully
    // built.
    StoreFileSystem* layer = g_layer.load(std::memory_order_acquire);
    return layer ? *layer : real_calls();
}

ScopedStoreFileSystem::ScopedStoreFileSystem(StoreFileSystem& layer)
    : m_previous(g_layer.exchange(&layer, std::memory_order_acq_rel))
{
}

ScopedStoreFileSystem::~ScopedStoreFileSystem() { g_layer.store(m_previous, std::memory_order_release); }

}
