#pragma once
// Installing a verified package with the administrator's permission: pkexec runs dpkg on
// it, and the system's authentication agent asks the user. Blocks until dpkg has finished
// or the prompt was answered.

#include <expected>
#include <filesystem>
#include <string>

namespace nuvra::updater {

inline constexpr char kPkexec[] = "/usr/bin/pkexec";
inline constexpr char kDpkg[] = "/usr/bin/dpkg";

// Runs `<pkexec> <dpkg> --install <package>`. Errors say which of the ways it ended it was:
// the prompt dismissed (pkexec's 126), no permission to be had (127: not authorised, no
// agent), pkexec missing, or dpkg failing; in each case nothing ran that the user refused.
[[nodiscard]] std::expected<void, std::string> install_package_as_administrator(
    std::string const& pkexec, std::string const& dpkg, std::filesystem::path const& package);

}
