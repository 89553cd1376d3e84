/*
 * Follows one memory file through its life to check where the save panel opens: the remembered
 * folder first, then documents, then home, then an empty path. The steps build on each other,
 * since each save or damaged file changes what the next lookup reads, so their order matters.
 */
#include "host/save_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using nuvra::host::remember_save_folder;
using nuvra::host::save_folder_file;
using nuvra::host::save_panel_start_folder;

namespace {

// Creates a fresh folder and removes it with its contents on scope exit, so the steps may leave
// files behind.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "save-folder-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(fs::path const& file)
{
    // Reads the file unchanged, so the comparisons below would also notice a trailing newline.
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

}

TEST(SavePanelStartFolder, RememberedFolderThenDocumentsThenHome)
{
    TempDir root;
    fs::path const home = root.path / "home", documents = home / "Documents", exports = root.path / "exports";
    fs::create_directories(documents);
    fs::create_directories(exports);
    // The test does not create `app-data` itself; the first remembered save has to succeed
    // regardless.
    fs::path const memory = save_folder_file(root.path / "app-data");

    struct Case {
        char const* name;
        std::optional<fs::path> documents, home;
        fs::path expected;
    };
    // Nothing remembered yet.
    for (auto const& c : std::initializer_list<Case> {
             { "documents first", documents, home, documents },
             { "home when documents is missing", root.path / "no-such", home, home },
             { "home when documents is unset", std::nullopt, home, home },
             { "a relative documents path is not used", fs::path("Documents"), home, home },
             { "nothing usable", std::nullopt, std::nullopt, fs::path() },
         })
        EXPECT_EQ(save_panel_start_folder(memory, c.documents, c.home), c.expected) << c.name;

    // The folder is stored without the file name: `exports/nuvra-record-a.pdf` leaves just the
    // path of `exports`.
    remember_save_folder(memory, exports / "nuvra-record-a.pdf");
    EXPECT_EQ(read(memory), exports.string());
    EXPECT_EQ(save_panel_start_folder(memory, documents, home), exports);
    struct stat info { };
    ASSERT_EQ(::stat(memory.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the folder's name is the user's own business";
    EXPECT_FALSE(fs::exists(memory.string() + ".partial"));

    // A later save elsewhere replaces the memory.
    remember_save_folder(memory, documents / "nuvra-session-b.docx");
    EXPECT_EQ(save_panel_start_folder(memory, std::nullopt, home), documents);

    // The remembered folder is gone: back to documents.
    remember_save_folder(memory, exports / "nuvra-c.pdf");
    // The folder goes after it was remembered, so the memory file stays valid text that names a
    // missing folder.
    fs::remove_all(exports);
    EXPECT_EQ(save_panel_start_folder(memory, documents, home), documents);

    // A relative answer or a damaged memory file is never used.
    remember_save_folder(memory, "relative/nuvra-d.pdf");
    EXPECT_EQ(read(memory), exports.string()) << "a relative answer leaves the memory as it was";
    // The explicit length keeps the NUL byte and the `x`; without it the string would end at
    // `/tmp`, a plausible folder. The temporary stream closes at the end of the statement, so the
    // next lookup sees the new content.
    std::ofstream(memory, std::ios::binary | std::ios::trunc) << std::string("/tmp\0x", 6);
    EXPECT_EQ(save_panel_start_folder(memory, documents, home), documents);
    std::ofstream(memory, std::ios::binary | std::ios::trunc) << "not/absolute";
    EXPECT_EQ(save_panel_start_folder(memory, documents, home), documents);
}
