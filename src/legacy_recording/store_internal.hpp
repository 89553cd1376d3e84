#pragma once
// What the store's files share and the store's callers never see: its lock, the checks on
// names and text, and the small file steps (private folders, whole reads, listings).

#include "legacy_recording/store.hpp"

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace nuvra::legacy_recording::store::internal {

[[nodiscard]] std::string os_error(int err);
[[nodiscard]] std::string os_error(std::error_code const& ec);

// Rewrites of recording.json and removals of recordings, in this process, one at a time.
[[nodiscard]] std::mutex& store_mutex();

[[nodiscard]] bool valid_uuid(std::string_view text);

// Creates dir with its ancestors (0777 less the umask), then sets dir itself to 0700; a
// link or a folder of another user is refused, never chmod-ed through.
[[nodiscard]] Result<void> ensure_private_dir(fs::path const& dir);
[[nodiscard]] Result<std::string> read_whole_file(fs::path const& path);
// Whether anything (a link included) stands at path.
[[nodiscard]] bool status_known(fs::path const& path);
[[nodiscard]] Result<std::string> text_member(Json const& value, std::string_view key);
[[nodiscard]] Result<void> write_json_file(fs::path const& target, Json const& value);
// The directory entries of dir, or the listing's error.
[[nodiscard]] Result<std::vector<fs::directory_entry>> list_dir(fs::path const& dir);
// Recording folders under ROOT/recordings: real directories only (a link is skipped).
[[nodiscard]] Result<std::vector<fs::path>> recording_dirs(fs::path const& root);

}
