/*
 * Converts the window theme to and from its one-word file form and gives the background colour for
 * it. Reading turns any problem into no theme, leaving the fallback to the caller, while writing
 * reports its errors as text. The reader accepts the final newline that the writer adds.
 */
#include "host/window_theme.hpp"

#include <fmt/format.h>
#include <fstream>
#include <system_error>

namespace nuvra::host {

std::optional<WindowTheme> parse_window_theme(std::string_view text)
{
    // Only one newline is dropped: "dark\n" is a theme, "dark\n\n" is not.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text == "light")
        return WindowTheme::Light;
    if (text == "dark")
        return WindowTheme::Dark;
    return std::nullopt;
}

std::string_view window_theme_name(WindowTheme theme)
{
    return theme == WindowTheme::Dark ? "dark" : "light";
}

Rgb window_theme_background(WindowTheme theme)
{
    // oklch(22.2% 0.004 85) and oklch(98.2% 0.003 85) in sRGB.
    return theme == WindowTheme::Dark ? Rgb { 0x1c, 0x1b, 0x19 } : Rgb { 0xfa, 0xf9, 0xf7 };
}

std::optional<WindowTheme> read_window_theme(std::filesystem::path const& dir)
{
    std::ifstream in(dir / kWindowThemeFile, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The longest valid content is the 6 bytes of "light\n", so 16 are enough: a longer file fills
    // the buffer and matches neither name. gcount() gives the length actually read, as a short
    // read is normal here.
    char text[16] {};
    in.read(text, sizeof text);
    return parse_window_theme(std::string_view(text, static_cast<std::size_t>(in.gcount())));
}

std::expected<void, std::string> write_window_theme(std::filesystem::path const& dir, WindowTheme theme)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("Failed to write the window theme: {}", ec.message()));
    auto const target = dir / kWindowThemeFile;
    auto temporary = target;
    temporary += ".partial";
    {
        // The inner scope closes the stream before the rename, so the complete file is what takes
        // the target's name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << window_theme_name(theme) << '\n';
        if (!out.flush())
            return std::unexpected(fmt::format("Failed to write the window theme: cannot write {}", temporary.string()));
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return std::unexpected(fmt::format("Failed to write the window theme: {}", ec.message()));
    }
    return {};
}

}
