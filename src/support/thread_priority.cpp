#include "support/thread_priority.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuvra::support {

namespace {

constexpr int wanted_nice = -10;
// From linux/ioprio.h, which not every libc installs.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_best_effort = 2;

// The lowest nice value RLIMIT_NICE lets this process set without privileges.
int rlimit_nice_floor()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0)
        return 20;
    if (limit.rlim_cur == RLIM_INFINITY)
        return -20;
    return 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
}

}

RaisedPriority raise_thread_priority(std::string_view thread)
{
    auto const tid = static_cast<id_t>(::syscall(SYS_gettid));
    RaisedPriority out;
    errno = 0;
    int const current = ::getpriority(PRIO_PROCESS, tid);
    out.nice = errno == 0 ? current : 0;
    // Privileged (CAP_SYS_NICE): the wanted value; else as far as the limit reaches.
    if (::setpriority(PRIO_PROCESS, tid, wanted_nice) == 0) {
        out.nice = wanted_nice;
    } else if (int const floor = std::max(rlimit_nice_floor(), wanted_nice); floor < out.nice && ::setpriority(PRIO_PROCESS, tid, floor) == 0) {
        out.nice = floor;
    }
    out.io_best_effort_0 = ::syscall(SYS_ioprio_set, ioprio_who_process, tid, ioprio_class_best_effort << ioprio_class_shift) == 0;
    log::get("nuvra::support::thread_priority")->info("{}: nice {}, I/O priority {}", thread, out.nice, out.io_best_effort_0 ? "best-effort 0" : "unchanged");
    return out;
}

}
