// The theme the window paints before the page does: read back as written, and anything else
// in its file (or none) is no theme.
#include "host/window_theme.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace nuvra::host {
namespace {

TEST(WindowTheme, OnlyLightOrDarkIsATheme)
{
    struct Case {
        std::string_view text;
        std::optional<WindowTheme> theme;
    };
    // One trailing newline is accepted, so `dark\n` is a theme while `dark\n\n` is not. Letter
    // case counts, and `system` is no stored theme.
    Case const cases[] = {
        { "light", WindowTheme::Light },
        { "dark\n", WindowTheme::Dark },
        { "", std::nullopt },
        { "Dark", std::nullopt },
        { "dark\n\n", std::nullopt },
        { "system", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_window_theme(c.text), c.theme) << c.text;
}

TEST(WindowTheme, TheKeptThemeIsReadBackAndReplaced)
{
    // The process id keeps parallel runs apart. Clearing the folder first removes leftovers of an
    // earlier run with the same id and gives the missing-folder case below.
    auto const dir = std::filesystem::temp_directory_path() / ("nuvra-window-theme-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(read_window_theme(dir), std::nullopt) << "no folder yet";
    ASSERT_TRUE(write_window_theme(dir, WindowTheme::Dark));
    EXPECT_EQ(read_window_theme(dir), WindowTheme::Dark);
    ASSERT_TRUE(write_window_theme(dir, WindowTheme::Light));
    EXPECT_EQ(read_window_theme(dir), WindowTheme::Light);
    // After two writes the folder holds a single entry, so the second replaced the first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file left";
    // The temporary stream closes at the end of the statement, so the read below sees the new
    // text.
    std::ofstream(dir / kWindowThemeFile) << "purple";
    EXPECT_EQ(read_window_theme(dir), std::nullopt);
    std::filesystem::remove_all(dir);
}

}
}
