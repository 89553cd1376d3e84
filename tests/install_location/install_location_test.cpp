/*
 * Checks how an executable's path is turned into a support status with reason codes, separately
 * for macOS and Linux rules. The classifiers take the path, an environment lookup and, for Linux,
 * facts about the folder as arguments, so the tables can describe machines other than the one
 * running the test. Separate tests cover the sources of those facts: a package file list, a probe
 * of a real folder and the running process itself. Path normalisation and the JSON form are
 * compared byte for byte.
 */
#include "install_location/install_location.hpp"
#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/mount.h>

using namespace nuvra;
using install_location::classify_linux;
using install_location::classify_macos;
using install_location::FolderFacts;

namespace {

// nullopt stands for an unset variable and an empty string for one that is set but empty; the
// classifiers treat the two differently.
struct Env {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> xdg_data_home = std::nullopt;

    install_location::EnvLookup lookup() const
    {
        // The function holds its own copy of the values, so it stays valid after a temporary such
        // as `Env { "/h" }` is gone.
        return [env = *this](char const* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME")
                return env.home;
            if (std::string_view(name) == "USERPROFILE")
                return env.userprofile;
            if (std::string_view(name) == "XDG_DATA_HOME")
                return env.xdg_data_home;
            return std::nullopt;
        };
    }
};

struct Case {
    char const* name;
    std::string exe;
    Env env;
    std::vector<std::string> codes;
    // nullopt and an empty string are different results: `/` has no parent, while the relative
    // name `nuvra` has an empty one.
    std::optional<std::string> app_path;
    std::optional<std::string> current_exe = std::nullopt; // defaults to exe
};

// The expected app_path ends at the leftmost `.app` component, compared with case, so `Outer.app`
// wins over `Inner.app` and `Example.APP` does not count. Without a bundle it is the parent
// folder: `/usr/local/bin/nuvra-desktop` gives `/usr/local/bin`, and `/nuvra-desktop` gives `/`.
std::vector<Case> cases()
{
    using V = std::vector<std::string>;
    // With a home, Downloads and Desktop count just directly below it, so
    // `/Users/ann/Projects/downloads` gives no code. With neither variable set they count
    // anywhere, as in `/srv/Desktop/x`. An empty HOME still counts as set: the prefix is then
    // empty, so `/downloads/x` matches, while `/home/ann/Downloads/x` does not, although
    // USERPROFILE would fit.
    Env ann { "/Users/Ann", std::nullopt };
    // Folder names are matched after lower-casing, but app_path keeps the spelling of the input.
    // Codes come in a fixed order, volume before trash, whatever their order in the path.
    // Backslashes become slashes before matching, in the path and in HOME. An invalid byte such as
    // `\xFF` becomes the three bytes EF BF BD, so `Down\xFFloads` no longer equals `downloads`.
    return {
        { "supported bundle", "/Applications/Example.app/Contents/MacOS/example", ann, V {}, "/Applications/Example.app" },
        { "downloads, case folded", "/Users/Ann/DOWNLOADS/Example.app/Contents/MacOS/example", ann, V { "macos_downloads" },
            "/Users/Ann/DOWNLOADS/Example.app" },
        { "desktop through a differently cased home", "/Users/Ann/Desktop/Example.app/Contents/MacOS/x", Env { "/users/ann" },
            V { "macos_desktop" }, "/Users/Ann/Desktop/Example.app" },
        { "volume in upper case", "/VOLUMES/Disk/Example.app/Contents/MacOS/x", ann, V { "macos_dmg_volume" },
            "/VOLUMES/Disk/Example.app" },
        { "volume at the very start", "/volumes/x", ann, V { "macos_dmg_volume" }, "/volumes" },
        { "translocation", "/private/var/folders/ab/T/AppTranslocation/1234/d/Example.app/Contents/MacOS/x", ann,
            V { "macos_app_translocation" }, "/private/var/folders/ab/T/AppTranslocation/1234/d/Example.app" },
        { "trash", "/Users/Ann/.Trash/Example.app/Contents/MacOS/x", ann, V { "macos_trash" }, "/Users/Ann/.Trash/Example.app" },
        { "two codes keep the table order", "/Volumes/Disk/.Trashes/501/Example.app/Contents/MacOS/x", ann,
            V { "macos_dmg_volume", "macos_trash" }, "/Volumes/Disk/.Trashes/501/Example.app" },
        { ".APP does not make a bundle path", "/Applications/Example.APP/Contents/MacOS/example", ann, V {},
            "/Applications/Example.APP/Contents/MacOS" },
        { "nested bundles give the leftmost", "/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/inner", ann,
            V {}, "/Applications/Outer.app" },
        { "bare executable", "/usr/local/bin/nuvra-desktop", ann, V {}, "/usr/local/bin" },
        { "file in the root", "/nuvra-desktop", ann, V {}, "/" },
        { "the root has no parent", "/", ann, V {}, std::nullopt },
        { "a relative name has an empty parent", "nuvra", ann, V {}, "" },
        { "downloads deeper in the tree with HOME set", "/Users/ann/Projects/downloads/Example.app/Contents/MacOS/x", ann,
            V {}, "/Users/ann/Projects/downloads/Example.app" },
        { "no home: any /downloads/ counts", "/Volumes/Downloads/Example.app/Contents/MacOS/x", Env {},
            V { "macos_dmg_volume", "macos_downloads" }, "/Volumes/Downloads/Example.app" },
        { "no home: /desktop/ anywhere", "/srv/Desktop/x", Env {}, V { "macos_desktop" }, "/srv/Desktop" },
        { "USERPROFILE when HOME is unset", "/home/ann/Downloads/x", Env { std::nullopt, "/home/ann" },
            V { "macos_downloads" }, "/home/ann/Downloads" },
        { "empty HOME is used, USERPROFILE ignored", "/downloads/x", Env { "", "/home/ann" }, V { "macos_downloads" },
            "/downloads" },
        { "empty HOME: only paths starting with the folder", "/home/ann/Downloads/x", Env { "", "/home/ann" }, V {},
            "/home/ann/Downloads" },
        { "backslash HOME matches a slash path", "/Users/Ann/Downloads/x", Env { "\\Users\\Ann" }, V { "macos_downloads" },
            "/Users/Ann/Downloads" },
        { "backslashes in the path become slashes", "/Users/Ann\\Desktop\\Example.app\\Contents\\MacOS\\x", ann,
            V { "macos_desktop" }, "/Users/Ann/Desktop/Example.app", "/Users/Ann/Desktop/Example.app/Contents/MacOS/x" },
        { "invalid UTF-8 in the path is replaced", "/home/ann/Down\xFFloads/x", Env { "/home/ann" }, V {},
            "/home/ann/Down\xEF\xBF\xBDloads", "/home/ann/Down\xEF\xBF\xBDloads/x" },
        { "invalid UTF-8 in HOME matches nothing real", "/home/ann/Downloads/x", Env { "/home/\xC3nn" }, V {},
            "/home/ann/Downloads" },
        { "non-ASCII lower-casing is full Unicode", "/home/\xC3\x89lise/DOWNLOADS/x", Env { "/home/\xC3\xA9lise" },
            V { "macos_downloads" }, "/home/\xC3\x89lise/DOWNLOADS" },
        { "a dotted capital I lowers without breaking the match", "/home/\xC4\xB0/Desktop/x", Env { "/home/\xC4\xB0" },
            V { "macos_desktop" }, "/home/\xC4\xB0/Desktop" },
        { "linux trash is not recognised", "/home/ann/.local/share/Trash/files/x", Env { "/home/ann" }, V {},
            "/home/ann/.local/share/Trash/files" },
    };
}

}

TEST(InstallLocation, ClassifiesMacosPaths)
{
    for (auto const& c : cases()) {
        SCOPED_TRACE(c.name);
        auto status = classify_macos(c.exe, c.env.lookup(), false);
        EXPECT_EQ(status.reason_codes, c.codes);
        // Support is not a separate verdict: it holds exactly when there are no reason codes.
        EXPECT_EQ(status.is_supported, c.codes.empty());
        EXPECT_EQ(status.app_path, c.app_path);
        // Rows give current_exe when normalising changes the path; otherwise the input is expected
        // back as it was.
        EXPECT_EQ(status.current_exe, c.current_exe.value_or(c.exe));
        EXPECT_EQ(status.platform, "macos");
    }
}

TEST(InstallLocation, ClassifiesLinuxLocationsByWhatBreaksUpdates)
{
    using V = std::vector<std::string>;
    // The default facts must describe a usable folder: writable, on neither a read-only nor a
    // noexec mount, and not from a package. Rows then change just the facts they are about.
    FolderFacts const fine {};
    Env const ann { "/home/ann" };
    struct L {
        char const* name;
        std::string exe;
        Env env;
        FolderFacts facts;
        V codes;
    };
    // Unlike on macOS, Downloads and Desktop are accepted, and Trash is compared with case. A
    // relative XDG_DATA_HOME is ignored in favour of `.local/share` below the home. A volume's
    // `.Trash` or `.Trash-1000` counts without looking at the home. Being installed by the package
    // excuses a folder that is read-only or not writable, but not a noexec mount.
    std::vector<L> const table {
        { "a folder the user owns", "/home/ann/.local/share/nuvra/nuvra-desktop", ann, fine, V {} },
        { "Downloads is fine here", "/home/ann/Downloads/nuvra/nuvra-desktop", ann, fine, V {} },
        { "Desktop is fine here", "/home/ann/Desktop/nuvra-desktop", ann, fine, V {} },
        { "/opt, writable", "/opt/nuvra/nuvra-desktop", ann, fine, V {} },
        { "the Trash", "/home/ann/.local/share/Trash/files/nuvra/nuvra-desktop", ann, fine, V { "linux_trash" } },
        { "the Trash under XDG_DATA_HOME", "/data/ann/Trash/files/nuvra-desktop", Env { "/home/ann", std::nullopt, "/data/ann" }, fine,
            V { "linux_trash" } },
        { "a relative XDG_DATA_HOME is ignored", "/home/ann/.local/share/Trash/files/x", Env { "/home/ann", std::nullopt, "rel" }, fine,
            V { "linux_trash" } },
        { "a volume's trash", "/media/ann/usb/.Trash-1000/files/nuvra-desktop", ann, fine, V { "linux_trash" } },
        { "a volume's shared trash", "/media/ann/usb/.Trash/1000/files/nuvra-desktop", ann, fine, V { "linux_trash" } },
        { "Trash is case-sensitive", "/home/ann/.local/share/trash/files/nuvra-desktop", ann, fine, V {} },
        { "a folder the user cannot write", "/usr/local/bin/nuvra-desktop", ann, FolderFacts { .writable = false }, V { "linux_folder_not_writable" } },
        { "a read-only mount", "/media/ann/cd/nuvra-desktop", ann, FolderFacts { .writable = false, .read_only_mount = true },
            V { "linux_read_only_mount", "linux_folder_not_writable" } },
        { "a noexec mount", "/media/ann/usb/nuvra-desktop", ann, FolderFacts { .noexec_mount = true }, V { "linux_noexec_mount" } },
        { "no home: only a volume's trash counts", "/home/ann/.local/share/Trash/files/x", Env {}, fine, V {} },
        { "installed by the package in /usr/bin", "/usr/bin/nuvra-desktop", ann, FolderFacts { .writable = false, .installed_by_package = true },
            V {} },
        { "installed by the package on a read-only /usr", "/usr/bin/nuvra-desktop", ann,
            FolderFacts { .writable = false, .read_only_mount = true, .installed_by_package = true }, V {} },
        { "the package's copy on a noexec mount", "/usr/bin/nuvra-desktop", ann,
            FolderFacts { .writable = false, .noexec_mount = true, .installed_by_package = true }, V { "linux_noexec_mount" } },
        { "/opt, not the user's and not the package's", "/opt/nuvra/nuvra-desktop", ann, FolderFacts { .writable = false },
            V { "linux_folder_not_writable" } },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.name);
        auto status = classify_linux(c.exe, c.env.lookup(), false, c.facts);
        EXPECT_EQ(status.platform, "linux");
        EXPECT_EQ(status.reason_codes, c.codes);
        EXPECT_EQ(status.is_supported, c.codes.empty());
        // None of these rows is a bundle, so the expected app_path is the text before the last
        // slash.
        EXPECT_EQ(status.app_path, c.exe.substr(0, c.exe.rfind('/')));
    }
}

// Only dpkg's own file list of the package makes a copy the package's, whatever the path;
// a stand-in dpkg-query answers as the real one does.
TEST(InstallLocation, KnowsThePackagesCopyFromDpkgsFileList)
{
    nuvra::testing::TempDir dir;
    // Writes a small shell script and returns its path for use as the query command. The temporary
    // stream is closed before the permissions are set, so the script is complete when it runs, and
    // owner_all adds the execute bit.
    auto query = [&](std::string const& name, std::string const& body) {
        auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n"
                            << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // The script exits with 2 unless it gets exactly these two arguments, so a positive answer
    // also proves how it was called. In the raw string `\n` stays as two characters, which the
    // shell's printf turns into line breaks.
    auto const listing = query("dpkg-query", R"([ "$1" = --listfiles ] && [ "$2" = nuvra-desktop ] || exit 2
printf '/.\n/usr\n/usr/bin\n/usr/bin/nuvra-desktop\n/usr/share/applications/app.mynuvra.desktop.desktop\n'
)");
    struct C {
        char const* path;
        bool packaged;
    };
    // A path must equal a whole line of the list. `/usr/bin/nuvra` is the beginning of a listed
    // line and `/usr/bin/nuvra-desktop-old` extends one, so a substring search would accept a
    // wrong path. The relative and the empty path match nothing.
    for (auto const& c : std::vector<C> { { "/usr/bin/nuvra-desktop", true }, { "/usr/local/bin/nuvra-desktop", false },
             { "/home/ann/bin/nuvra-desktop", false }, { "/usr/bin/nuvra-desktop-old", false }, { "/usr/bin/nuvra", false },
             { "usr/bin/nuvra-desktop", false }, { "", false } }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(install_location::installed_by_package(c.path, listing), c.packaged);
    }
    // A failing query means the copy is not the package's, and so does a command that does not
    // exist.
    auto const not_installed = query("dpkg-query-none", "echo \"dpkg-query: package 'nuvra-desktop' is not installed\" >&2\nexit 1\n");
    EXPECT_FALSE(install_location::installed_by_package("/usr/bin/nuvra-desktop", not_installed));
    EXPECT_FALSE(install_location::installed_by_package("/usr/bin/nuvra-desktop", (dir.path() / "no-dpkg").string())) << "no dpkg";
    // This machine: the test binary is nobody's package file.
    EXPECT_FALSE(install_location::installed_by_package("/usr/bin/nuvra-desktop"));
}

TEST(InstallLocation, ProbesTheFolderItRunsFrom)
{
    nuvra::testing::TempDir dir;
    auto facts = install_location::probe_folder(dir.path().string());
    EXPECT_TRUE(facts.writable);
    EXPECT_FALSE(facts.read_only_mount);
    // A missing folder is reported as not writable, not as an error.
    EXPECT_FALSE(install_location::probe_folder((dir.path() / "missing").string()).writable);

    // A read-only, noexec mount, where the test may mount one (root in a test machine).
    auto mounted = dir.path() / "ro";
    std::filesystem::create_directory(mounted);
    // Mounting usually needs root. Without it the test is skipped here, after the checks on
    // ordinary folders have already run.
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", MS_RDONLY | MS_NOEXEC, "size=16k") != 0)
        GTEST_SKIP() << "no permission to mount a tmpfs here";
    // The facts are stored first so that the mount can be undone before the checks and before the
    // temporary folder is removed.
    auto on_mount = install_location::probe_folder(mounted.string());
    ::umount(mounted.c_str());
    EXPECT_TRUE(on_mount.read_only_mount);
    EXPECT_TRUE(on_mount.noexec_mount);
    EXPECT_FALSE(on_mount.writable);
}

TEST(InstallLocation, NormalizeReplacesEachIllFormedPartOnce)
{
    struct N {
        std::string in;
        std::string out;
    };
    // One replacement covers the longest valid beginning of a broken sequence: E2 82 lacks its
    // third byte and gives one. ED may not be followed by A0, so in ED A0 80 the bytes fail one by
    // one and give three. C0 can never start a sequence, so C0 AF gives two and no slash appears.
    // Valid text, such as the four-byte F0 9F 98 80, passes unchanged.
    std::vector<N> table {
        { "a\\b", "a/b" },
        { "\xFF", "\xEF\xBF\xBD" },
        { "\xE2\x82", "\xEF\xBF\xBD" }, // truncated 3-byte sequence: one replacement
        { "\xE2\x82x", "\xEF\xBF\xBDx" },
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // a surrogate is three bad bytes
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" }, // overlong slash stays no slash
        { "caf\xC3\xA9\\", "caf\xC3\xA9/" },
    };
    for (auto const& n : table)
        EXPECT_EQ(install_location::normalize_path(n.in), n.out) << n.in;
}

TEST(InstallLocation, JsonKeepsKeyOrderAndNullAppPath)
{
    // The root has no parent, so appPath must appear as null and not be left out. The last
    // argument is what isDebugBuild reports.
    auto status = classify_macos("/", Env { "/h" }.lookup(), true);
    // The comparison is on the dumped text, so a changed key order fails even when the values are
    // right.
    EXPECT_EQ(support::json::dump(to_json(status)),
        R"({"isSupported":true,"isDebugBuild":true,"platform":"macos","currentExe":"/","appPath":null,"reasonCodes":[]})");
    auto bad = classify_macos("/Volumes/x/.Trash/y", Env { "/h" }.lookup(), false);
    EXPECT_EQ(support::json::dump(to_json(bad)),
        R"({"isSupported":false,"isDebugBuild":false,"platform":"macos","currentExe":"/Volumes/x/.Trash/y",)"
        R"("appPath":"/Volumes/x/.Trash","reasonCodes":["macos_dmg_volume","macos_trash"]})");
}

TEST(InstallLocation, TheCommandClassifiesThisProcessesExecutable)
{
    // This link names the binary of the running process, which gives the expected path without
    // asking the code under test.
    auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    auto status = install_location::get_install_location_status();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->current_exe, install_location::normalize_path(exe));
    EXPECT_EQ(status->app_path, exe.substr(0, exe.rfind('/')));
    // The command takes the build kind from is_debug_build itself, so the test holds in debug and
    // release builds alike.
    EXPECT_EQ(status->is_debug_build, install_location::is_debug_build());
    EXPECT_EQ(status->platform, "linux");
}
