#pragma once
// A namespace for whole-program tests and benchmarks of the wire ("plugin:nuvra-test|…"):
// streams channel messages and holds calls open. Compiled only into builds with
// NUVRA_TEST_HOOKS, and answered only when the environment sets NUVRA_TEST_HOOKS=1.

#include "host/plugin.hpp"

#include <optional>
#include <string_view>

namespace nuvra::app {

inline constexpr std::string_view kTestHooksNamespace = "nuvra-test";

[[nodiscard]] std::optional<host::Plugin> test_hooks_plugin();

}
