#pragma once
// Wall-clock times as the native side writes them.

#include <chrono>
#include <cstdint>
#include <string>

namespace nuvra::support {

// Milliseconds since the Unix epoch; 0 if the clock reads earlier.
[[nodiscard]] std::uint64_t epoch_ms(std::chrono::system_clock::time_point at);

// RFC 3339 in UTC: "2025-03-01T09:00:00Z", with ".fraction" (up to nine digits, trailing
// zeros dropped) only when the fraction is not zero: "2025-03-01T09:00:00.1234Z".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point at);
[[nodiscard]] inline std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}
