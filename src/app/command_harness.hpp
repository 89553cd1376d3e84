#pragma once
// nuvra-commands: the application's start-up and dispatcher without a window, driven by
// JSON lines, so whole-program tests can call the native commands directly.
//
// Input, one call per line: {"cmd": name, "args": {...}} or {"cmd": name, "body_base64":
// "...", "headers": {...}} for a raw body. Output, one line per answer, in call order:
// {"ok": result}, {"ok_bytes": "<base64>"} or {"err": error}; channel messages as lines of
// their own as they are sent: {"channel": id, "index": n, "message": m} (the end marker
// has "end": true instead of "message"). A channel argument is written "__CHANNEL__:<id>".
// End of input waits for pending answers, then runs the exit hooks and ends with status 0.
//
// `nuvra-commands --typescript` writes the page's map of the command table instead
// (src/commands_main.cpp).

namespace nuvra::app {

int run_command_harness();

}
