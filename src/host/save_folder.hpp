#pragma once
// Where the save panel opens: the folder of the last document saved through it, kept across
// restarts in one small file of the app-data folder; until then (or once that folder is gone)
// the user's documents folder, else the home folder.

#include <filesystem>
#include <optional>

namespace nuvra::host {

// The file that keeps the last folder, in the app-data folder.
[[nodiscard]] std::filesystem::path save_folder_file(std::filesystem::path const& app_data_dir);

// The folder to open: the remembered one while it is still a folder, else `documents` when it
// is one, else `home`. Any of them may be absent; empty when none is usable.
[[nodiscard]] std::filesystem::path save_panel_start_folder(std::filesystem::path const& memory, std::optional<std::filesystem::path> const& documents,
    std::optional<std::filesystem::path> const& home);

// Remembers the folder holding `saved` (an absolute path). Written whole or not at all; a
// failure only loses the memory, never the save.
void remember_save_folder(std::filesystem::path const& memory, std::filesystem::path const& saved);

}
