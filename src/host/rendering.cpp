/*
 * Chooses between GL compositing and plain painting. forced_compositing turns the setting's text
 * into an optional choice, and choose_rendering lets that win over the GL that was found,
 * recording the reason with the result.
 */
#include "host/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace nuvra::host {

bool is_software_renderer(std::string_view renderer)
{
    // The names below are lower case, so the text is lowered before the substring search;
    // "llvmpipe (256 bits)" matches.
    std::string lower(renderer);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 4> software { "llvmpipe", "softpipe", "swrast", "software rasterizer" };
    return std::ranges::any_of(software, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::optional<Compositing> forced_compositing(char const* setting)
{
    if (setting == nullptr)
        return std::nullopt;
    std::string_view value(setting);
    if (value == "0")
        return Compositing::None;
    if (value == "1")
        return Compositing::Gl;
    // Only the exact texts count: "01", "true" or an empty value leave the choice to the machine.
    return std::nullopt;
}

RenderingChoice choose_rendering(std::optional<Compositing> forced, GlFound const& found)
{
    if (forced)
        return { *forced, true, fmt::format("NUVRA_WEBVIEW_COMPOSITING={}", *forced == Compositing::Gl ? 1 : 0) };
    switch (found.kind) {
    case GlKind::Hardware:
        return { Compositing::Gl, false, fmt::format("hardware GL ({})", found.renderer) };
    case GlKind::Software:
        return { Compositing::None, false, fmt::format("software GL ({})", found.renderer) };
    case GlKind::None:
        // Leaves the switch for the shared fallback, which adds the device text if there is one.
        break;
    }
    return { Compositing::None, false, found.renderer.empty() ? std::string("no GL") : fmt::format("no GL ({})", found.renderer) };
}

}
