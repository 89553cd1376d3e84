/*
 * Checks the text form of UTC times, the millisecond clock value and the SHA-256 helper against
 * fixed expected values.
 */
#include "support/hashing.hpp"
#include "support/times.hpp"

#include <gtest/gtest.h>

namespace nuvra::support {
namespace {

using namespace std::chrono;

TEST(Times, Rfc3339ShowsAFractionOnlyWhenThereIsOneWithoutTrailingZeros)
{
    struct Case {
        nanoseconds since_epoch;
        char const* text;
    };
    // 120 ms loses its trailing zero and shows as .12, while 1 ns keeps the eight leading zeros
    // that give the digit its place.
    Case const cases[] = {
        { seconds(1'740'819'600), "2025-03-01T09:00:00Z" },
        { seconds(1'740'819'600) + milliseconds(120), "2025-03-01T09:00:00.12Z" },
        { seconds(1'740'819'600) + nanoseconds(123'456'789), "2025-03-01T09:00:00.123456789Z" },
        { seconds(1'740'819'600) + nanoseconds(1), "2025-03-01T09:00:00.000000001Z" },
        { nanoseconds(0), "1970-01-01T00:00:00Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(c.since_epoch))), c.text);
    // A time before 1970 has no unsigned value, so it becomes 0 instead of wrapping round.
    EXPECT_EQ(epoch_ms(system_clock::time_point(seconds(-5))), 0u);
}

TEST(Hashing, Sha256IsLowerCaseHex)
{
    // An array, not a string literal, so that no terminating zero byte is hashed.
    std::uint8_t const abc[] = { 'a', 'b', 'c' };
    EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}
}
