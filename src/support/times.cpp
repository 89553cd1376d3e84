/*
 * Converts system clock points to epoch milliseconds, or to UTC text built from whole seconds and
 * a nanosecond remainder.
 */
#include "support/times.hpp"

#include <ctime>
#include <fmt/format.h>

namespace nuvra::support {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point at)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at)
{
    auto const ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    std::int64_t seconds = ns_total / 1'000'000'000;
    std::int64_t nanos = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch can leave a negative remainder,
    // which borrows a second: -250 ms gives 0 s and -250000000 ns, then -1 s and 750000000 ns,
    // written 1969-12-31T23:59:59.75Z.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    std::time_t const t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        // Nonzero nanos has a nonzero digit, so this stops before the string is empty.
        while (fraction.back() == '0')
            fraction.pop_back();
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

}
