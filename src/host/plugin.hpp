#pragma once
// A command namespace ("plugin:<name>|<command>"). The host checks the capability grants
// before handle() sees a call; call.name then holds only the command part.
// Namespaces are not rows of the app's command table because the grants decide each of their
// calls, with scopes of their own (the opener's URLs, the keyring's origins), and each one is
// built at start-up around state it alone holds; the table's commands are the app's own and
// pass no grant.

#include "host/app_handle.hpp"
#include "host/call.hpp"

#include <expected>
#include <functional>
#include <string>

namespace nuvra::host {

enum class RunEventKind { Ready,
    ExitRequested,
    Exit,
    WindowDestroyed };

struct RunEvent {
    RunEventKind kind;
    std::string window_label;     // for WindowDestroyed
    std::optional<int> exit_code; // for ExitRequested
};

struct Plugin {
    std::string name;
    // Runs while the host is built (before any window). An error stops start-up.
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    // Takes the call and answers it, now or later, on any thread.
    std::function<void(Call&&, AppHandle&)> handle;
    std::function<void(RunEvent const&, AppHandle&)> on_event;
};

}
