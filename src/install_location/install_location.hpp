#pragma once
// Classifies where the running executable lives, so the front end can refuse to run from a
// mounted volume, a translocated copy, Downloads, Desktop or the Trash. Stateless: every
// call re-reads the executable path and the environment; nothing is cached.

#include "support/json.hpp"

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

    // Keys in the order the front end reads them: isSupported, isDebugBuild, platform,
    // currentExe, appPath, reasonCodes.
    [[nodiscard]] support::json::Json to_json() const;
};

// Bytes as text: every ill-formed UTF-8 sequence becomes U+FFFD, every backslash a slash.
[[nodiscard]] std::string normalize_path(std::string_view raw);

// Full Unicode lower-case mapping, the same whatever the user's locale.
[[nodiscard]] std::string lower_case(std::string_view text);

// Whether `lowered_path` lies inside the folder `folder` (lower case) directly under the
// user's home folder (HOME, else USERPROFILE; with neither, any "/{folder}/" counts).
[[nodiscard]] bool is_under_home_child(std::string_view lowered_path, std::string_view folder, EnvLookup const& env);

// The classification of one executable path, as the operating system gave it.
[[nodiscard]] InstallLocationStatus classify(std::string_view exe_path, EnvLookup const& env, bool debug_build);

// The command: classifies /proc/self/exe. Error: "failed to read current executable path: {e}".
[[nodiscard]] std::expected<InstallLocationStatus, std::string> get_install_location_status();

// Whether this binary was built as a development build.
[[nodiscard]] bool is_debug_build();

}
