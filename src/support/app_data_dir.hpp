#pragma once
// The application-data directory: $XDG_DATA_HOME/app.mynuvra.desktop, or
// $HOME/.local/share/app.mynuvra.desktop when XDG_DATA_HOME is unset or not absolute.

#include <expected>
#include <filesystem>
#include <string>

namespace nuvra::support {

inline constexpr char const* kAppIdentifier = "app.mynuvra.desktop";

// Resolves the directory without creating it. Error: "Failed to resolve app data dir: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// The user's cache directory of the app: $XDG_CACHE_HOME/app.mynuvra.desktop, or
// $HOME/.cache/app.mynuvra.desktop; not created. Error: "Failed to resolve app cache dir: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_cache_dir();

}
