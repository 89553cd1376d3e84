#pragma once
// Keeps the machine from sleeping while idle: an inhibitor taken from systemd-logind
// ("sleep:idle", mode "block") over the system bus. logind hands back a file descriptor and
// keeps the inhibitor while it stays open; closing it (or the process ending) lets go.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace nuvra::platform {

// The held inhibitor's descriptor; -1 when none.
using InhibitorFd = int;

// Asks logind for an idle inhibitor with this reason ("why"), "Nuvra" as "who". Waits at
// most `timeout` for the answer, so a hung logind cannot hold up the caller for long.
// Errors: "Power assertion reason contains an interior NUL.",
// "logind could not be reached: {}", "logind refused the idle inhibitor: {}".
[[nodiscard]] std::expected<InhibitorFd, std::string> logind_inhibit_idle(std::string_view reason,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Lets go of an inhibitor. The descriptor is gone afterwards whatever the answer (Linux
// releases it even when close reports an error). Error: "logind inhibitor release failed: {}".
[[nodiscard]] std::expected<void, std::string> logind_release(InhibitorFd fd);

}
