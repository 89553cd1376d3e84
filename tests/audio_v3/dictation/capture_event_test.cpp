/*
 * Checks the text pcm_message builds for a block of float samples, both character by character and
 * through a JSON parser. Awkward floats are given as bit patterns, so that signed zeros,
 * subnormals and the two kinds of NaN are exact. Parsed samples pass through sample_value, which
 * turns null into nullopt, and are then compared bit for bit. The last test sweeps the 32-bit
 * range and holds each message against float_json.
 */
#include "audio_v3/dictation/capture_event.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace nuvra::audio_v3::dictation {
namespace {

using support::json::Json;

// A failed parse is recorded but does not end the test: the caller gets a default Json and goes on
// to its own checks. At most 80 characters are printed, since a batch message can hold 8192
// samples.
Json parsed(std::string const& text)
{
    auto json = support::json::parse(text);
    EXPECT_TRUE(json.has_value()) << text.substr(0, 80);
    return json.value_or(Json());
}

// The number a reader of the message gets for one sample, or nullopt for null.
std::optional<double> sample_value(Json const& message, std::size_t i)
{
    auto const& value = message["samples"][i];
    if (value.is_null())
        return std::nullopt;
    return value.get<double>();
}

TEST(PcmMessage, AwkwardSamplesReadBackAsTheirShortestDecimal)
{
    struct Case {
        char const* name;
        std::uint32_t bits;
        std::optional<double> reads_as; // what a JSON reader of the message gets
        char const* spelled;
    };
    std::vector<Case> const cases {
        { "smallest subnormal", 0x00000001, 1e-45, "1e-45" },
        { "largest subnormal", 0x007fffff, 1.1754942e-38, "1.1754942e-38" },
        { "smallest normal", 0x00800000, 1.1754944e-38, "1.1754944e-38" },
        { "negative zero", 0x80000000, -0.0, "-0.0" },
        { "zero", 0x00000000, 0.0, "0" },
        { "one", 0x3f800000, 1.0, "1" },
        { "minus one", 0xbf800000, -1.0, "-1" },
        { "largest float", 0x7f7fffff, 3.4028235e38, "3.4028235e+38" },
        { "a tenth", 0x3dcccccd, 0.1, "0.1" },
        { "a third", 0x3eaaaaab, 0.33333334, "0.33333334" },
        { "32767/32768", 0x3f7ffe00, 0.9999695, "0.9999695" },
        { "2^-24", 0x33800000, 5.9604645e-8, "5.9604645e-08" },
        { "quiet NaN", 0x7fc00000, std::nullopt, "null" },
        { "signalling NaN", 0x7f800001, std::nullopt, "null" },
        { "infinity", 0x7f800000, std::nullopt, "null" },
        { "minus infinity", 0xff800000, std::nullopt, "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> const samples { std::bit_cast<float>(c.bits) };
        auto const text = pcm_message(samples, 48000);
        auto const message = parsed(text);
        auto const got = sample_value(message, 0);
        ASSERT_EQ(got.has_value(), c.reads_as.has_value()) << text;
        // Bits are compared because -0.0 == 0.0 is true, so a plain comparison would miss a lost
        // sign.
        if (got)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.reads_as)) << text;
        // With one sample per message the brackets pin its whole spelling; without them "1" would
        // also be found inside "-1".
        EXPECT_NE(text.find(std::string("[") + c.spelled + "]"), std::string::npos) << text;
    }
}

TEST(PcmMessage, KeysInOrderAndTheLevelIsTheRootMeanSquareOrNull)
{
    std::vector<float> const samples { 0.5f, -0.5f, 1.0f, -1.0f };
    // The squares 0.25, 0.25, 1 and 1 have the mean 0.625, whose root is 0.7905694.
    EXPECT_EQ(pcm_message(samples, 16000), R"({"type":"pcm","samples":[0.5,-0.5,1,-1],"sampleRate":16000,"level":0.7905694})");
    EXPECT_EQ(pcm_message({}, 44100), R"({"type":"pcm","samples":[],"sampleRate":44100,"level":0})");
    // One NaN makes the whole level null, while the finite sample beside it keeps its value.
    std::vector<float> const with_nan { 0.25f, std::numeric_limits<float>::quiet_NaN() };
    EXPECT_EQ(pcm_message(with_nan, 8000), R"({"type":"pcm","samples":[0.25,null],"sampleRate":8000,"level":null})");
}

// Every sample reads back as the same number the JSON tree form of a float (float_json)
// holds, and as the same float: checked over a spread of bit patterns across all of them.
TEST(PcmMessage, SamplesReadBackAsTheSameNumbersAsTheTreeFormAcrossAllFloats)
{
    constexpr std::uint64_t kStep = 4099; // odd, so every exponent and many mantissas are hit
    std::vector<float> batch;
    std::size_t checked = 0;
    auto const check = [&] {
        auto const message = parsed(pcm_message(batch, 48000));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Json const want = float_json(batch[i]);
            auto const got = sample_value(message, i);
            ASSERT_EQ(got.has_value(), !want.is_null()) << std::bit_cast<std::uint32_t>(batch[i]);
            if (!got)
                continue;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want.get<double>())) << std::bit_cast<std::uint32_t>(batch[i]);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(*got)), std::bit_cast<std::uint32_t>(batch[i]));
        }
        checked += batch.size();
        batch.clear();
    };
    // The counter has 64 bits because a 32-bit one would wrap and keep the condition true for
    // ever. Steps of 4099 give 1,047,809 patterns: 127 full batches, then 7,425 left over for the
    // call after the loop.
    for (std::uint64_t bits = 0; bits <= 0xffffffffULL; bits += kStep) {
        batch.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
        if (batch.size() == 8192)
            check();
    }
    check();
    EXPECT_GT(checked, 1'000'000U);
}

}
}
