#pragma once
#include <string>
#include <string_view>

namespace nuvra::host::gtk {

// The page side of the wire, injected at document start into the top frame of "main".
// `call_key` is this process's random key; `origin` the app origin.
std::string injected_script(std::string_view call_key, std::string_view origin);

}
