#pragma once
// The path of the running executable, read from /proc/self/exe. Never throws.

#include <expected>
#include <string>

namespace nuvra::support {

// Error: the system's description of why the link could not be read.
[[nodiscard]] std::expected<std::string, std::string> current_executable_path();

}
