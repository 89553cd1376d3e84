#pragma once
// The platform this build runs on, as the snapshots sent to the page name it.

#include <string_view>

namespace nuvra::platform {

inline constexpr std::string_view kPlatformName = "linux";

}
