#pragma once
// How the web view paints, chosen once at start from what the machine's GL is: WebKit's GL
// compositing where GL runs on a graphics processor; plain painting of the changed region
// where GL is a software renderer (every composited frame would be drawn whole on the CPU)
// or absent. A setting forces either.

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::host {

enum class GlKind { None,
    Software,
    Hardware };

// What the machine's GL was found to be, and what named it (a renderer or device text).
struct GlFound {
    GlKind kind { GlKind::None };
    std::string renderer;
};

// Mesa's software renderers by the names their renderer strings carry.
[[nodiscard]] bool is_software_renderer(std::string_view renderer);

enum class Compositing { Gl,
    None };

struct RenderingChoice {
    Compositing compositing { Compositing::None };
    bool forced { false }; // by the setting, not by the machine
    std::string reason;    // for the log: what decided it
};

// The setting: "0" paints without GL compositing, "1" composites through GL, anything else
// (or unset) lets the machine decide.
[[nodiscard]] std::optional<Compositing> forced_compositing(char const* setting);
[[nodiscard]] RenderingChoice choose_rendering(std::optional<Compositing> forced, GlFound const& found);

}
