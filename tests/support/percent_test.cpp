/*
 * Runs percent_decode over a table of inputs, with and without reading a plus sign as a space.
 */
#include "support/percent.hpp"

#include <gtest/gtest.h>

using nuvra::support::percent_decode;
using nuvra::support::PlusAsSpace;

TEST(PercentDecode, DecodesPairsOfHexDigitsAndLeavesEverythingElse)
{
    struct Case {
        char const* in;
        PlusAsSpace plus;
        std::string out;
    };
    // A broken escape stays as it is and decoding goes on after it, so "%zz%41" gives "%zzA". In
    // the last row only the literal plus becomes a space; the one decoded from %2B stays.
    Case const cases[] = {
        { "/_app/version.json", PlusAsSpace::No, "/_app/version.json" },
        { "/%5Fapp", PlusAsSpace::No, "/_app" },
        { "%e2%82%ac", PlusAsSpace::No, "\xe2\x82\xac" },
        { "100%", PlusAsSpace::No, "100%" },
        { "%4", PlusAsSpace::No, "%4" },
        { "%zz%41", PlusAsSpace::No, "%zzA" },
        { "%00", PlusAsSpace::No, std::string(1, '\0') },
        { "a+b", PlusAsSpace::No, "a+b" },
        { "a+b%2B", PlusAsSpace::Yes, "a b+" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}
