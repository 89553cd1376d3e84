#pragma once
// Private directories and atomic file replacement for the recording store. A reader of
// the target sees the old bytes or the new bytes, never a mix, even across a crash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::recording_shared {

inline constexpr std::string_view kPartialSuffix = ".partial";

// "No such file or directory (os error 2)": the system's message in the store's texts.
[[nodiscard]] std::string os_error_text(int err);

// Opens dir itself, for the *at calls that then work inside it. Refuses, without
// following anything, a symbolic link (ELOOP), anything else that is not a directory
// (ENOTDIR) and a directory another user owns (EPERM): the store reads and writes only
// through real folders of its own. -1 with errno set on failure.
[[nodiscard]] int open_store_dir(std::filesystem::path const& dir);
// The reason open_store_dir failed, in words: "the folder is a symbolic link", …
[[nodiscard]] std::string store_dir_error_text(int err);

// Creates dir and missing parents (parents with default permissions), flushing each new
// directory into its parent, then sets dir's own mode to 0700; a dir that is a link or
// not ours is refused, never chmod-ed through. Errors: "Failed to create directory: {}",
// "Failed to fsync directory: {}", "Failed to restrict directory permissions: {}".
[[nodiscard]] std::expected<void, std::string> create_private_dir_all(std::filesystem::path const& dir);

// Writes dir/name through a temporary file beside it, created 0600 and named
// "<name>.<pid>-<n>.partial" (unique per write, so concurrent writers of one target never
// share a temporary file), fsync-ed, renamed over the target, then the directory fsync-ed.
// dir must pass open_store_dir; a link at the target's name is replaced, never written
// through.
// Errors: "Failed to create temp file: {}", "Failed to restrict file permissions: {}",
// "Failed to write file: {}", "Failed to fsync file: {}", "Failed to rename file: {}",
// "Failed to fsync directory: {}" (the new file is already in place then).
[[nodiscard]] std::expected<void, std::string> write_file_atomic(
    std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes);

// How the temporary file of a write is named; each store's listings skip its own form.
enum class TempNaming {
    PartialSuffix, // "<name>.<pid>-<n>.partial" (this store)
    HiddenTmp,     // ".<name>.tmp-<pid>-<nanoseconds>" (the legacy recording path's store)
};

// The step of an atomic write that failed, with its errno.
enum class AtomicWriteStep { OpenDir,
    CreateTemp,
    RestrictMode,
    Write,
    Fsync,
    Rename,
    FsyncDir };
struct AtomicWriteFault {
    AtomicWriteStep step;
    int err { 0 };
};

// The write itself, for stores that word their own texts: a checked folder, a 0600
// temporary file written and fsync-ed, renamed over the target (never deleted first), then
// the folder fsync-ed. On any failure before the rename the temporary file is removed;
// FsyncDir means the new file is already in place. OpenDir's err is open_store_dir's.
[[nodiscard]] std::expected<void, AtomicWriteFault> atomic_write_core(
    std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes, TempNaming naming);

struct AtomicWriteError {
    std::string text;
    // The new file already is the target: only the directory flush after the rename failed.
    bool in_place { false };
};

// write_file_atomic, telling whether a failure left the new file in place.
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomic_checked(
    std::filesystem::path const& dir, std::string_view name, std::span<std::uint8_t const> bytes);

[[nodiscard]] inline std::expected<void, std::string> write_file_atomic(
    std::filesystem::path const& dir, std::string_view name, std::string_view text)
{
    return write_file_atomic(dir, name, std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

}
