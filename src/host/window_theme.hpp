#pragma once
// The window's colour before the page paints: the page's theme as it last showed it, kept in a
// small file of the app's data folder, so that a start paints the page's own background from
// its first frame instead of a black window.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::host {

enum class WindowTheme { Light,
    Dark };

struct Rgb {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };
};

inline constexpr std::string_view kWindowThemeFile = "window-theme";

// "light" or "dark" (a final newline allowed); anything else is none.
[[nodiscard]] std::optional<WindowTheme> parse_window_theme(std::string_view text);
[[nodiscard]] std::string_view window_theme_name(WindowTheme theme);
// The page's own background in that theme (its --background).
[[nodiscard]] Rgb window_theme_background(WindowTheme theme);

// The theme kept in dir, or none (no file, unreadable, not a theme).
[[nodiscard]] std::optional<WindowTheme> read_window_theme(std::filesystem::path const& dir);
// Replaces the kept theme (through a temporary file renamed over it).
// Errors: "Failed to write the window theme: {}".
[[nodiscard]] std::expected<void, std::string> write_window_theme(std::filesystem::path const& dir, WindowTheme theme);

}
