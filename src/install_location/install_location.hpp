#pragma once
// Classifies where the running executable lives, so the front end can refuse to run from a
// place that breaks updates or permissions. On Linux a copy our package installed is fine
// (the package updates it) and so is one in a folder of the user's own (the updater replaces
// it in place); the Trash, a noexec mount and any other folder (read-only, not the user's)
// are refused. On macOS a mounted volume, a translocated copy, Downloads, Desktop or the
// Trash. Stateless: every call re-reads the executable path, its folder, dpkg's file list
// and the environment.

#include "support/wire.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::install_location {

// Reads one environment variable; nullopt when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(char const* name)>;

// The process environment.
[[nodiscard]] EnvLookup process_environment();

struct InstallLocationStatus {
    bool is_supported { true };
    bool is_debug_build { false };
    std::string platform;
    std::string current_exe;
    std::optional<std::string> app_path;
    std::vector<std::string> reason_codes;
};

// Keys in the order the front end reads them.
constexpr auto wire_shape(std::type_identity<InstallLocationStatus>)
{
    using S = InstallLocationStatus;
    using namespace support::wire;
    return shape<S>("InstallLocationStatus", member("isSupported", &S::is_supported), member("isDebugBuild", &S::is_debug_build),
        member("platform", &S::platform), member("currentExe", &S::current_exe), member("appPath", &S::app_path),
        member("reasonCodes", &S::reason_codes));
}
using support::wire::to_json;

// Bytes as text: every ill-formed UTF-8 sequence becomes U+FFFD, every backslash a slash.
[[nodiscard]] std::string normalize_path(std::string_view raw);

// Full Unicode lower-case mapping, the same whatever the user's locale.
[[nodiscard]] std::string lower_case(std::string_view text);

// Whether `lowered_path` lies inside the folder `folder` (lower case) directly under the
// user's home folder (HOME, else USERPROFILE; with neither, any "/{folder}/" counts).
[[nodiscard]] bool is_under_home_child(std::string_view lowered_path, std::string_view folder, EnvLookup const& env);

// What the file system says about the executable's folder, and whether the package put it there.
struct FolderFacts {
    bool writable { true }; // the user may create and rename files in it (the updater's install)
    bool read_only_mount { false };
    bool noexec_mount { false };
    bool installed_by_package { false }; // dpkg lists the executable as our package's file
};

// The package that installs the program, and the tool that asks dpkg about it.
inline constexpr std::string_view kPackageName = "nuvra-desktop";
inline constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";

// Whether dpkg's file list of our package (`dpkg-query --listfiles nuvra-desktop`) holds
// exactly this path. Only dpkg writes that list, so a copy elsewhere, or one a user put in
// /usr by hand, is not taken for the package's; without dpkg nothing is. A path outside
// /usr, where the package puts nothing, is not asked about.
[[nodiscard]] bool installed_by_package(std::string_view exe_path, std::string const& dpkg_query = kDpkgQuery);

// How a copy is updated: through the package (the signed .deb, installed with the
// administrator's permission) or in place (the signed archive, by the user's own rights).
enum class InstallKind {
    UserFolder,
    Package,
};
[[nodiscard]] InstallKind install_kind_of(std::string_view exe_path);

// Asks the file system about `folder`. A folder that cannot be asked about counts as not
// writable: an update could not be installed there either.
[[nodiscard]] FolderFacts probe_folder(std::string const& folder);

// The folder of an executable path as the operating system's path rules give it: none for
// the root or an empty path, "" for a single relative component.
[[nodiscard]] std::optional<std::string> folder_of(std::string_view exe_path);

// The Linux classification of one executable path, given the facts of its folder. Codes, in
// this order: "linux_trash" (under $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash, or
// a mounted volume's .Trash-<uid>/.Trash/<uid>), "linux_read_only_mount",
// "linux_noexec_mount", "linux_folder_not_writable". A copy the package installed earns only
// the Trash and noexec codes: its folder is the system's, and dpkg writes it.
[[nodiscard]] InstallLocationStatus classify_linux(std::string_view exe_path, EnvLookup const& env, bool debug_build, FolderFacts const& facts);

// The macOS classification of one executable path, as the operating system gave it.
[[nodiscard]] InstallLocationStatus classify_macos(std::string_view exe_path, EnvLookup const& env, bool debug_build);

// The command: classifies /proc/self/exe by the rules of this platform. Error: "failed to read current executable path: {e}".
[[nodiscard]] std::expected<InstallLocationStatus, std::string> get_install_location_status();

// Whether this binary was built as a development build.
[[nodiscard]] bool is_debug_build();

}
