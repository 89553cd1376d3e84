#include "support/app_data_dir.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

using nuvra::testing::ScopedEnv;

TEST(AppDataDir, PrefersAnAbsoluteXdgDataHomeThenFallsBackToHome)
{
    struct Case {
        char const* xdg;
        char const* home;
        char const* expected; // nullptr: an error
    };
    Case const cases[] = {
        { "/x/data", "/home/u", "/x/data/app.mynuvra.desktop" },
        { nullptr, "/home/u", "/home/u/.local/share/app.mynuvra.desktop" },
        { "relative", "/home/u", "/home/u/.local/share/app.mynuvra.desktop" },
        { "", "/home/u", "/home/u/.local/share/app.mynuvra.desktop" },
        { nullptr, nullptr, nullptr },
    };
    for (auto const& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto dir = nuvra::support::resolve_app_data_dir();
        if (c.expected) {
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->string(), c.expected);
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_TRUE(dir.error().starts_with("Failed to resolve app data dir: "));
        }
    }
}
