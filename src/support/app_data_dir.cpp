/*
 * Builds the app's per-user data and cache paths from the environment, preferring the XDG variable
 * and falling back to a fixed place under HOME. The environment is read anew on each call, and
 * nothing on disk is touched.
 */
#include "support/app_data_dir.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace nuvra::support {

namespace {

// Unset, empty and relative values all come back as an empty path, which callers treat as "try the
// next source". A relative value would otherwise make the result depend on the working directory.
std::filesystem::path env_path(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return {};
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path {};
}

}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir()
{
    if (auto xdg = env_path("XDG_DATA_HOME"); !xdg.empty())
        return xdg / kAppIdentifier;
    // HOME passes the same test, so a relative HOME ends in the error below.
    if (auto home = env_path("HOME"); !home.empty())
        return home / ".local" / "share" / kAppIdentifier;
    return std::unexpected(fmt::format("Failed to resolve app data dir: {}", "no home directory"));
}

std::expected<std::filesystem::path, std::string> resolve_app_cache_dir()
{
    if (auto xdg = env_path("XDG_CACHE_HOME"); !xdg.empty())
        return xdg / kAppIdentifier;
    if (auto home = env_path("HOME"); !home.empty())
        return home / ".cache" / kAppIdentifier;
    return std::unexpected(fmt::format("Failed to resolve app cache dir: {}", "no home directory"));
}

}
