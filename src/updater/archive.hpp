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

// Decompresses a gzip stream; refuses output above max_bytes, a truncated stream and
// trailing bytes.
[[nodiscard]] std::expected<std::string, std::string> gunzip(std::span<std::uint8_t const> compressed, std::size_t max_bytes);

// The executable's bytes from a tar. Every entry's path is checked: no absolute path, no
// "..", no link, device or other special file; only directories and the one executable
// may appear, and it must appear exactly once.
[[nodiscard]] std::expected<std::string_view, std::string> find_executable(std::string_view tar);

// Writes contents to a new file beside target (".nuvra.update-XXXXXX"), fsyncs it, makes
// it 0755, renames it over target and fsyncs the folder. On any failure the temporary file
// is removed and target is untouched.
[[nodiscard]] std::expected<void, std::string> replace_file_atomically(std::filesystem::path const& target, std::string_view contents);

}
