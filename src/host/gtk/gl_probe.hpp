#pragma once
// What GL this machine has, for the web view's rendering choice (host/rendering.hpp).

#include "host/rendering.hpp"

namespace nuvra::host::gtk {

// EGL's device list marks Mesa's software device as such, so on a machine without a graphics
// processor no driver is loaded; a context is made (and its renderer read) only on a device
// that may be hardware. Blocks for a few ms to a few tens; any thread.
[[nodiscard]] GlFound find_gl();

}
