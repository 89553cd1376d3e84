/*
 * Keeps the folder of the last save in a small file and chooses where the save panel opens.
 * save_folder_file names that file, remember_save_folder writes it, and save_panel_start_folder
 * reads it back. A remembered folder is tested again on every read, since it may have been deleted
 * or unmounted since it was written.
 */
#include "host/save_folder.hpp"

#include "support/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>

namespace nuvra::host {

namespace fs = std::filesystem;

namespace {

bool usable_folder(fs::path const& path)
{
    std::error_code error;
    return path.is_absolute() && fs::is_directory(path, error);
}

std::optional<fs::path> read_memory(fs::path const& memory)
{
    std::ifstream in(memory, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are taken as the path exactly as written, with no newline to strip. An embedded
    // NUL would cut the path short in system calls.
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::nullopt;
    return fs::path(text);
}

}

fs::path save_folder_file(fs::path const& app_data_dir) { return app_data_dir / "save-panel-folder"; }

fs::path save_panel_start_folder(fs::path const& memory, std::optional<fs::path> const& documents, std::optional<fs::path> const& home)
{
    if (auto remembered = read_memory(memory); remembered && usable_folder(*remembered))
        return *remembered;
    for (auto const& candidate : { documents, home })
        if (candidate && usable_folder(*candidate))
            return *candidate;
    return {};
}

void remember_save_folder(fs::path const& memory, fs::path const& saved)
{
    fs::path const folder = saved.parent_path();
    if (!folder.is_absolute())
        return;
    std::error_code error;
    fs::create_directories(memory.parent_path(), error);
    // The partial file sits beside the target because rename replaces a file atomically only
    // within one file system. The fsync before it keeps a crash from leaving an empty file under
    // the final name.
    fs::path const partial = memory.string() + ".partial";
    int const fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool const written = support::write_all(fd, folder.string()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(partial.c_str(), memory.c_str()) != 0)
        ::unlink(partial.c_str());
}

}
