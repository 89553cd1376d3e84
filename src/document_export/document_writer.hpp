#pragma once
// Writes an exported document where the user chose, without ever leaving a half-written
// file in place of a good one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace nuvra::document_export {

// Writes the bytes to a new hidden file beside the target (".<name>.<pid>-<n>.partial"),
// flushes it, gives it the mode of the file it replaces (else the default of the umask) and
// renames it over the target. A target that is a symbolic link keeps its link: the file
// it points to is replaced. On any failure the temporary file is removed and the target
// is as it was. The error is the system's message, for the caller to drop or keep.
[[nodiscard]] std::expected<void, std::string> write_document(std::filesystem::path const& target, std::span<std::uint8_t const> bytes);

}
