/*
 * Checks how for_each_mono_frame turns interleaved samples into one float per frame, handed to a
 * callback in order. The mono helper collects those floats for the span overload; one test calls
 * the pointer overload directly.
 */
#include "recording_shared/mono.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace nuvra::recording_shared {
namespace {

template<typename T>
std::vector<float> mono(std::vector<T> const& samples, std::size_t channels)
{
    std::vector<float> out;
    for_each_mono_frame(std::span<T const>(samples), channels, [&](float v) { out.push_back(v); });
    return out;
}

TEST(MonoFrames, ConvertsEachFormatAndAveragesChannels)
{
    EXPECT_EQ(mono<std::int16_t>({ 100, -100, 32767, 32767 }, 2), (std::vector<float> { 0.0f, 32767.0f / 32768.0f }));
    // Unsigned samples are centred on 32768 before scaling, so 0 maps to -1 and 32768 to silence.
    EXPECT_EQ(mono<std::uint16_t>({ 0, 32768, 65535 }, 1), (std::vector<float> { -1.0f, 0.0f, 32767.0f / 32768.0f }));
    EXPECT_EQ(mono<std::int16_t>({ -32768 }, 1), (std::vector<float> { -1.0f }));
    EXPECT_EQ(mono<float>({ 2.0f, 2.0f }, 2), (std::vector<float> { 2.0f })) << "no clamping";
    EXPECT_EQ(mono<float>({ 0.25f, 0.5f, 0.75f }, 3), (std::vector<float> { 0.5f }));
}

TEST(MonoFrames, PartialFramesAndZeroChannels)
{
    EXPECT_EQ(mono<std::int16_t>({ 1, 2, 3, 4, 5 }, 2).size(), 2u) << "the fifth sample is ignored";
    EXPECT_TRUE(mono<float>({ 1.0f, 2.0f }, 0).empty());
    EXPECT_TRUE(mono<float>({ 1.0f }, 2).empty());
}

TEST(MonoFrames, RawCallbackBuffer)
{
    // Five samples in two channels make two frames; the trailing 1 has no partner and is dropped.
    std::uint16_t const buffer[] = { 0, 65535, 32768, 32768, 1 };
    std::vector<float> out;
    for_each_mono_frame(buffer, 5, 2, [&](float v) { out.push_back(v); });
    EXPECT_EQ(out, (std::vector<float> { (-1.0f + 32767.0f / 32768.0f) / 2.0f, 0.0f }));
}

TEST(MonoFrames, SumStartsFromNegativeZero)
{
    // A sum started at +0 would end as +0, and == cannot tell the two zeros apart, hence signbit.
    auto out = mono<float>({ -0.0f, -0.0f }, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::signbit(out[0])) << "-0 + -0 stays -0";
}

}
}
