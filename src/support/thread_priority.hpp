#pragma once
// The threads that carry captured audio from the real-time callback to disk or to the page
// must not be starved by the rest of the machine: each raises its own priority when it
// starts, as far as the system lets an ordinary user, and otherwise keeps what it has.

#include <string_view>

namespace nuvra::support {

struct RaisedPriority {
    int nice { 0 };                  // the thread's nice value afterwards
    bool io_best_effort_0 { false }; // its I/O priority is now the highest best-effort level
};

// For the calling thread: nice -10, or the lowest value RLIMIT_NICE allows above it, and
// I/O class best-effort level 0. Never fails; logs (at info) what it got, under `thread`.
RaisedPriority raise_thread_priority(std::string_view thread);

}
