/*
 * Runs dpkg through pkexec on a package and turns the way that run ended into an error text. A run
 * that failed to start, an end by signal and the exit status are looked at in that order, because
 * the status means something only when the first two do not apply. The output's last line with
 * text is quoted where it can explain the failure.
 */
#include "updater/elevation.hpp"

#include "support/subprocess.hpp"

#include <fmt/format.h>

namespace nuvra::updater {

namespace {

// The last line with text of what dpkg or pkexec said, for the error.
std::string last_line(std::string const& output)
{
    auto end = output.find_last_not_of(" \n\r\t");
    if (end == std::string::npos)
        return {};
    auto start = output.rfind('\n', end);
    // With "a\nbc\n", end is 3 and the newline before it is at 1, so start is 2 and "bc" is
    // returned.
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end - start + 1);
}

}

std::expected<void, std::string> install_package_as_administrator(
    std::string const& pkexec, std::string const& dpkg, std::filesystem::path const& package)
{
    auto ran = support::run_process({ pkexec, dpkg, "--install", package.string() }, 16 * 1024);
    if (!ran)
        return std::unexpected(
            fmt::format("the system's administrator prompt ({}) is not available: {}; the update was not installed", pkexec, ran.error()));
    if (ran->signal != 0)
        return std::unexpected(fmt::format("the package installation was ended by signal {}; the update may not be installed", ran->signal));
    auto const said = last_line(ran->output);
    switch (ran->exit_status) {
    case 0:
        return {};
    case 126:
        return std::unexpected(std::string("the administrator prompt was dismissed; the update was not installed"));
    case 127:
        return std::unexpected(fmt::format("the administrator's permission could not be obtained ({}); the update was not installed",
            said.empty() ? std::string("no authentication agent?") : said));
    default:
        return std::unexpected(fmt::format("dpkg could not install the update (exit status {}): {}", ran->exit_status, said));
    }
}

}
