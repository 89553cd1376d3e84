#pragma once
// What the benchmarks measure about this process, read the same way by each of them.

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace nuvra::bench {

// User plus system CPU time this process has used, in seconds.
inline double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory now, in KiB (0 when /proc cannot tell).
inline long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

}
