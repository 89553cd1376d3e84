#pragma once
// The update archive: a gzip'd tar holding the one executable "nuvra-desktop", and its
// installation over the running executable's path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::updater {

inline constexpr std::string_view kExecutableName = "nuvra-desktop";

// Unpacks the gzip'd tar at archive as it reads it and installs its one executable over
// target: written to a new file beside target (".nuvra.update-XXXXXX"), fsync-ed, made
// 0755, renamed over target, the folder fsync-ed. Each entry's declared size is added to
// the unpacked total and checked against max_unpacked_bytes before any of it is written;
// memory stays a few buffers whatever the archive holds. Every entry's path is checked: no
// absolute path, no "..", no link, device or other special file; only directories and the
// one executable may appear, exactly once, and it must start as a Linux executable. A
// truncated stream and bytes after it are refused. On any failure target is untouched and
// the new file removed.
[[nodiscard]] std::expected<void, std::string> install_executable_from(
    std::filesystem::path const& archive, std::filesystem::path const& target, std::uint64_t max_unpacked_bytes);

}
