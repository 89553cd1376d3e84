#pragma once
// A namespace for whole-program tests and benchmarks of the wire ("plugin:nuvra-test|…"):
// streams channel messages and holds calls open. Compiled only into builds with
// NUVRA_TEST_HOOKS, and answered only when the environment sets NUVRA_TEST_HOOKS=1.

#include "host/plugin.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::app {

inline constexpr std::string_view kTestHooksNamespace = "nuvra-test";

[[nodiscard]] std::optional<host::Plugin> test_hooks_plugin();

// NUVRA_TEST_PAGE_SCRIPT (with NUVRA_TEST_HOOKS=1): script the host injects into the page,
// so a test can drive the real window without WebDriver and still see the exit status.
[[nodiscard]] std::optional<std::string> test_page_script();

// NUVRA_TEST_KILL_AT (with NUVRA_TEST_HOOKS=1): the process kills itself with SIGKILL at one
// point of the recording store's file writes, for crash tests that need an exact moment:
//   "renamed:<file name>"   right after that file was renamed into place (a segment is
//                           there, the manifest after it not yet written);
//   "manifest:<status>"     half-way through writing the temporary file of a manifest
//                           holding that status (the final "stopped" manifest).
void arm_store_kill_point();

// NUVRA_TEST_HAND_OVER_SECONDS (with NUVRA_TEST_HOOKS=1): the seconds of audio a recording's
// hand-over holds (1 to 30), so a test can outlast it with a shorter writer stall; 0 (the
// product's 30 s) otherwise.
[[nodiscard]] std::uint32_t test_hand_over_seconds();

}
