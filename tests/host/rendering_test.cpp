/*
 * Checks how the web view's compositing is chosen: a renderer text is judged as software or not, a
 * setting is parsed into a forced mode or none, and the two kinds of input are combined into a
 * choice with a readable reason. The tests pass plain values, so no GL context is needed.
 */
#include "host/rendering.hpp"

#include <gtest/gtest.h>

using namespace nuvra::host;

TEST(Rendering, SoftwareRenderersByTheirRendererText)
{
    struct Case {
        char const* renderer;
        bool software;
    };
    // The Radeon row contains `LLVM` and is still hardware, so that word alone must not decide.
    // Letter case does not matter, and an empty text does not count as software.
    for (auto [renderer, software] : {
             Case { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
             Case { "softpipe", true },
             Case { "Mesa's swrast", true },
             Case { "Software Rasterizer", true },
             Case { "LLVMPIPE", true },
             Case { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
             Case { "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false },
             Case { "NVIDIA GeForce RTX 3060/PCIe/SSE2", false },
             Case { "", false },
         })
        EXPECT_EQ(is_software_renderer(renderer), software) << renderer;
}

TEST(Rendering, TheSettingForcesEitherElseTheMachineDecides)
{
    EXPECT_EQ(forced_compositing("0"), Compositing::None);
    EXPECT_EQ(forced_compositing("1"), Compositing::Gl);
    // Just the exact texts `0` and `1` force a mode; ` 0` is not trimmed. The cast gives the
    // braced list one element type, which a bare nullptr beside string literals would prevent.
    for (char const* other : { static_cast<char const*>(nullptr), "", "yes", "2", " 0" })
        EXPECT_EQ(forced_compositing(other), std::nullopt) << (other ? other : "(unset)");

    struct Case {
        char const* name;
        std::optional<Compositing> forced;
        GlFound found;
        Compositing compositing;
        bool forced_choice;
        char const* reason;
    };
    GlFound const hardware { GlKind::Hardware, "Mesa Intel(R) Xe Graphics" };
    GlFound const software { GlKind::Software, "llvmpipe (LLVM 15.0.6, 256 bits)" };
    // A forced mode wins over what was found, in both directions, and the reason then names the
    // setting instead of the renderer. Without one, hardware GL composites and everything else
    // paints; the no-GL reason gains brackets when a detail text exists.
    for (auto const& c : {
             Case { "hardware GL composites", std::nullopt, hardware, Compositing::Gl, false, "hardware GL (Mesa Intel(R) Xe Graphics)" },
             Case { "software GL paints", std::nullopt, software, Compositing::None, false, "software GL (llvmpipe (LLVM 15.0.6, 256 bits))" },
             Case { "no GL paints", std::nullopt, GlFound {}, Compositing::None, false, "no GL" },
             Case { "no GL, with what was tried", std::nullopt, GlFound { GlKind::None, "no GL context on a device" }, Compositing::None, false,
                 "no GL (no GL context on a device)" },
             Case { "forced off on hardware", Compositing::None, hardware, Compositing::None, true, "NUVRA_WEBVIEW_COMPOSITING=0" },
             Case { "forced on in software", Compositing::Gl, software, Compositing::Gl, true, "NUVRA_WEBVIEW_COMPOSITING=1" },
         }) {
        auto choice = choose_rendering(c.forced, c.found);
        EXPECT_EQ(choice.compositing, c.compositing) << c.name;
        EXPECT_EQ(choice.forced, c.forced_choice) << c.name;
        EXPECT_EQ(choice.reason, c.reason) << c.name;
    }
}
