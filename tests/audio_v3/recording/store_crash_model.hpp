/*
 * Each tracked directory and file has two states: now, which calls change, and durable, which a
 * successful fsync copies from now. Open, write, fsync, rename and mkdir ask the fault predicate
 * first, then make the real call and record it under m_mutex if it succeeded. Open gives a
 * descriptor its Handle, through which write and fsync find what to change. crash_view() follows
 * durable names down from the base and returns durable bytes.
 */
#pragma once
// A file-system layer for the store's tests that forwards every call to the real system and
// keeps a model of what a power loss would leave: a file's bytes survive only once the file
// was fsync-ed, a directory entry (a new file, a rename, a new directory) only once its
// directory was fsync-ed. Everything else is dropped by crash_view(), which is what the
// page cache hides from a SIGKILL test.
//
// Files and directories are modelled only below base (the test's temporary folder, taken
// as already durable and empty). Faults: a predicate can make one kind of call fail.

#include "recording_shared/store_file_system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nuvra::recording_shared::test_files {

class CrashModel : public recording_shared::StoreFileSystem {
public:
    // Unlink and close have no value here, so a predicate never sees them.
    enum class Call { Open,
        Write,
        Fsync,
        FsyncDirectory,
        Rename,
        Mkdir };
    // Return an errno to fail the call (the real call is then not made), 0 to let it run.
    using Fault = std::function<int(Call, std::filesystem::path const&)>;

    explicit CrashModel(std::filesystem::path base)
        : m_base(std::filesystem::weakly_canonical(base))
    {
        m_dirs[m_base.string()] = Dir {};
    }

    void set_fault(Fault fault)
    {
        std::lock_guard lock(m_mutex);
        m_fault = std::move(fault);
    }

    // path (relative to base) -> bytes, for every regular file a power loss now would leave.
    std::map<std::string, std::string> crash_view() const
    {
        std::lock_guard lock(m_mutex);
        std::map<std::string, std::string> out;
        walk(m_base.string(), "", out);
        return out;
    }

    int open(char const* path, int flags, mode_t mode) override
    {
        std::filesystem::path p = absolute(path);
        if (int err = fault(Call::Open, p)) {
            errno = err;
            return -1;
        }
        int fd = recording_shared::StoreFileSystem::open(path, flags, mode);
        if (fd < 0)
            return fd;
        std::lock_guard lock(m_mutex);
        if (!inside(p))
            return fd;
        if (flags & O_DIRECTORY) {
            m_fds[fd] = Handle { -1, p.string() };
            return fd;
        }
        // A name the model lacks counts as a new file, which relies on the base starting empty. It
        // goes into now only, so fsync of the file alone does not save it.
        auto& entries = m_dirs[p.parent_path().string()].now;
        auto name = p.filename().string();
        auto found = entries.find(name);
        int inode;
        if (found == entries.end()) {
            inode = m_next_inode++;
            m_files[inode] = File {};
            entries[name] = Entry { inode, false };
        } else {
            inode = found->second.inode;
        }
        // The durable bytes stay, so the old content survives a power loss until the next fsync.
        if (flags & O_TRUNC)
            m_files[inode].now.clear();
        m_fds[fd] = Handle { inode, {} };
        return fd;
    }

    ssize_t write(int fd, void const* data, std::size_t size) override
    {
        if (int err = fault(Call::Write, path_of(fd))) {
            errno = err;
            return -1;
        }
        ssize_t n = recording_shared::StoreFileSystem::write(fd, data, size);
        std::lock_guard lock(m_mutex);
        // Only the n bytes the real call took are added: a short write of 3 out of 10 adds 3. They
        // are appended, so the model expects sequential writing.
        if (auto h = m_fds.find(fd); n > 0 && h != m_fds.end() && h->second.inode >= 0)
            m_files[h->second.inode].now.append(static_cast<char const*>(data), static_cast<std::size_t>(n));
        return n;
    }

    int fsync(int fd) override
    {
        bool directory = false;
        {
            // The lock must end with this block, because path_of() below takes the same
            // non-recursive mutex.
            std::lock_guard lock(m_mutex);
            auto h = m_fds.find(fd);
            directory = h != m_fds.end() && h->second.inode < 0;
        }
        if (int err = fault(directory ? Call::FsyncDirectory : Call::Fsync, path_of(fd))) {
            errno = err;
            return -1;
        }
        int rc = recording_shared::StoreFileSystem::fsync(fd);
        std::lock_guard lock(m_mutex);
        // A file's flush saves its bytes but not its name, a directory's flush the reverse. A new
        // name flushed before its file's fsync therefore shows up in crash_view() as an empty
        // file.
        if (auto h = m_fds.find(fd); rc == 0 && h != m_fds.end()) {
            if (h->second.inode >= 0)
                m_files[h->second.inode].durable = m_files[h->second.inode].now;
            else
                m_dirs[h->second.dir].durable = m_dirs[h->second.dir].now;
        }
        return rc;
    }

    int close(int fd) override
    {
        int rc = recording_shared::StoreFileSystem::close(fd);
        std::lock_guard lock(m_mutex);
        m_fds.erase(fd);
        return rc;
    }

    int rename(char const* from, char const* to) override
    {
        std::filesystem::path f = absolute(from), t = absolute(to);
        // The predicate gets the target path, so a test can pick the final file without knowing
        // the temporary name.
        if (int err = fault(Call::Rename, t)) {
            errno = err;
            return -1;
        }
        int rc = recording_shared::StoreFileSystem::rename(from, to);
        std::lock_guard lock(m_mutex);
        if (rc == 0 && inside(f) && inside(t)) {
            auto& source = m_dirs[f.parent_path().string()].now;
            // The inode moves to the new name and replaces the target's entry in now only. If the
            // target was durable as inode 1 and the source is inode 2, a power loss leaves inode 1
            // there until the directory is flushed, then inode 2.
            if (auto e = source.find(f.filename().string()); e != source.end()) {
                Entry moved = e->second;
                source.erase(e);
                m_dirs[t.parent_path().string()].now[t.filename().string()] = moved;
            }
        }
        return rc;
    }

    int unlink(char const* path) override
    {
        int rc = recording_shared::StoreFileSystem::unlink(path);
        std::filesystem::path p = absolute(path);
        std::lock_guard lock(m_mutex);
        // The durable name stays, so the file comes back after a power loss until its directory is
        // flushed.
        if (rc == 0 && inside(p))
            m_dirs[p.parent_path().string()].now.erase(p.filename().string());
        return rc;
    }

    int mkdir(char const* path, mode_t mode) override
    {
        std::filesystem::path p = absolute(path);
        if (int err = fault(Call::Mkdir, p)) {
            errno = err;
            return -1;
        }
        int rc = recording_shared::StoreFileSystem::mkdir(path, mode);
        std::lock_guard lock(m_mutex);
        if (rc == 0 && inside(p)) {
            // Flushing the new directory does not save this entry. Until the parent is flushed,
            // walk() cannot reach anything below it.
            m_dirs[p.parent_path().string()].now[p.filename().string()] = Entry { -1, true };
            m_dirs[p.string()] = Dir {};
        }
        return rc;
    }

private:
    struct Entry {
        int inode;
        bool directory;
    };
    struct Dir {
        std::map<std::string, Entry> now, durable;
    };
    struct File {
        std::string now, durable;
    };
    struct Handle {
        int inode; // -1: a directory
        std::string dir;
    };

    static std::filesystem::path absolute(char const* path) { return std::filesystem::absolute(path).lexically_normal(); }

    // With base /tmp/t, /tmp/t/a gives "a" and is inside, /tmp/x gives "../x" and is not. The base
    // itself gives "." and counts as inside.
    bool inside(std::filesystem::path const& p) const
    {
        auto rel = p.lexically_relative(m_base);
        return !rel.empty() && *rel.begin() != "..";
    }

    // Takes m_mutex, so callers must not hold it. Only directory handles carry a path; for a
    // regular file the result is empty, so a Write or Fsync predicate has to choose by kind or
    // count.
    std::filesystem::path path_of(int fd) const
    {
        std::lock_guard lock(m_mutex);
        auto h = m_fds.find(fd);
        return h != m_fds.end() ? std::filesystem::path(h->second.dir) : std::filesystem::path();
    }

    // The predicate runs outside the lock, so it may call crash_view() itself. Each call runs a
    // fresh copy, so counters must be captured by reference to last.
    int fault(Call call, std::filesystem::path const& p)
    {
        Fault copy;
        {
            std::lock_guard lock(m_mutex);
            copy = m_fault;
        }
        return copy ? copy(call, p) : 0;
    }

    void walk(std::string const& dir, std::string const& prefix, std::map<std::string, std::string>& out) const
    {
        auto d = m_dirs.find(dir);
        if (d == m_dirs.end())
            return;
        for (auto const& [name, entry] : d->second.durable) {
            std::string rel = prefix.empty() ? name : prefix + "/" + name;
            // at() finds the inode even after an unlink or a replacing rename, because nothing is
            // ever erased from m_files.
            if (entry.directory)
                walk(dir + "/" + name, rel, out);
            else
                out[rel] = m_files.at(entry.inode).durable;
        }
    }

    std::filesystem::path m_base;
    mutable std::mutex m_mutex;
    Fault m_fault;
    std::map<std::string, Dir> m_dirs;
    std::map<int, File> m_files;
    std::map<int, Handle> m_fds;
    // File inodes count up from 1 without reuse, which leaves -1 free to mark directories.
    int m_next_inode { 1 };
};

}
