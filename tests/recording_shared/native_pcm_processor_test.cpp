/*
 * Follows audio through NativePcmProcessor: push_frames takes mono floats and returns whichever
 * segments became complete, and flush returns what remains. A full segment is 160,000 samples at
 * 16 kHz, or 320,000 bytes and ten seconds. Input already at 16 kHz is only converted, while other
 * rates wait until a chunk of 4096 frames is full and are then resampled. The expected sizes are
 * worked out from those numbers.
 */
#include "recording_shared/native_pcm_processor.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace nuvra::recording_shared {
namespace {

std::size_t total_bytes(std::vector<PcmSegment> const& segments)
{
    return std::accumulate(segments.begin(), segments.end(), std::size_t(0), [](std::size_t n, auto const& s) { return n + s.bytes.size(); });
}

TEST(NativePcmProcessor, RefusesRateZero)
{
    EXPECT_EQ(NativePcmProcessor::create(0).error(), "Native PCM processor requires a non-zero source sample rate.");
    // 16000 / 16,000,000 = 0.001: the rate is not zero, but the resampler refuses the ratio, and
    // its message is passed on behind a prefix.
    EXPECT_EQ(NativePcmProcessor::create(16000 * 1000).error(), "Failed to construct native capture resampler: resample ratio 0.001 is out of range");
}

TEST(NativePcmProcessor, PassthroughAt16kConvertsOnly)
{
    auto processor = NativePcmProcessor::create(16000);
    ASSERT_TRUE(processor);
    // Exactly one segment's worth, so push_frames has to hand it out itself and leave flush
    // nothing to return.
    std::vector<float> frames(160'000);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = (static_cast<int>(i % 2001) - 1000) / 1000.0f;
    auto segments = processor->push_frames(frames);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);
    auto const& s = segments->front();
    EXPECT_EQ(s.segment_index, 0u);
    EXPECT_EQ(s.byte_size, 320'000u);
    EXPECT_EQ(s.duration_ms, 10'000u);
    // The ramp repeats every 2001 frames, so these indices give -1.0, 0.0, 0.5 and, for the last
    // sample, 0.92.
    for (std::size_t i : { std::size_t(0), std::size_t(1000), std::size_t(1500), std::size_t(159'999) }) {
        auto v = static_cast<std::int16_t>(s.bytes[2 * i] | s.bytes[2 * i + 1] << 8);
        EXPECT_EQ(v, f32_to_s16(frames[i])) << i;
    }
    auto rest = processor->flush();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty()) << "nothing pending";
}

TEST(NativePcmProcessor, TwentySecondsAt16kGiveExactlyTwoSegments)
{
    auto processor = NativePcmProcessor::create(16000);
    ASSERT_TRUE(processor);
    std::vector<PcmSegment> all;
    std::vector<float> callback(480, 0.1f);
    // 320,000 / 480 is 666 with 320 left over, so the 667th push is trimmed to 320 frames. A
    // segment's 160,000 is no multiple of 480 either, so the first segment fills up in the middle
    // of a push, and the rest of that push must open the second.
    for (int i = 0; i < 20 * 16000 / 480 + 1; ++i) {
        std::span<float const> frames(callback);
        if (i == 20 * 16000 / 480)
            frames = frames.first(20 * 16000 % 480);
        auto segments = processor->push_frames(frames);
        ASSERT_TRUE(segments);
        for (auto& s : *segments)
            all.push_back(std::move(s));
    }
    auto rest = processor->flush();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].segment_index, 0u);
    EXPECT_EQ(all[1].segment_index, 1u);
    EXPECT_EQ(all[1].byte_size, 320'000u);
}

TEST(NativePcmProcessor, ChunksOf4096AndTheFlushRuleAt48k)
{
    auto processor = NativePcmProcessor::create(48000);
    ASSERT_TRUE(processor);
    // One frame short of a chunk: everything stays pending, and the single frame pushed next
    // releases all 4096 to the resampler.
    std::vector<float> frames(4095, 0.2f);
    auto none = processor->push_frames(frames);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(processor->pending_frames(), 4095u);

    std::vector<float> one = { 0.2f };
    auto still_none = processor->push_frames(one);
    ASSERT_TRUE(still_none);
    EXPECT_TRUE(still_none->empty()) << "1,366 outputs are far from a segment";
    EXPECT_EQ(processor->pending_frames(), 0u);

    std::vector<float> tail(100, 0.2f);
    ASSERT_TRUE(processor->push_frames(tail));
    auto last = processor->flush();
    ASSERT_TRUE(last);
    // The flushed part is rounded up on its own. Rounding the 4196 frames together would give 1399
    // samples, one fewer than the 1400 expected.
    ASSERT_EQ(last->size(), 1u);
    // ceil(4096 / 3) = 1366 from the chunk, then ceil(100 / 3) = 34 from the flush.
    EXPECT_EQ(last->front().byte_size, 2u * (1366 + 34));
    EXPECT_EQ(last->front().duration_ms, 88u); // 2800 / 32 = 87.5, rounded half up
    EXPECT_EQ(last->front().segment_index, 0u);
}

TEST(NativePcmProcessor, TenSecondsAt48kCompleteTheFirstSegmentOnce160000OutputsExist)
{
    auto processor = NativePcmProcessor::create(48000);
    ASSERT_TRUE(processor);
    std::vector<float> callback(1024, 0.0f);
    std::size_t pushed = 0;
    std::optional<std::size_t> completed_at;
    std::vector<PcmSegment> all;
    // The 1024-frame pushes fill a chunk every fourth time. After 117 chunks only 159,744 outputs
    // exist, so the segment must wait for the 118th, at push 472.
    while (!completed_at) {
        auto segments = processor->push_frames(callback);
        ASSERT_TRUE(segments);
        pushed += callback.size();
        if (!segments->empty())
            completed_at = pushed;
        for (auto& s : *segments)
            all.push_back(std::move(s));
    }
    // 160,000 outputs need ceil(160000 * 3 / 4096) = 118 chunks = 483,328 frames.
    EXPECT_EQ(*completed_at, 483'328u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].byte_size, 320'000u);
    EXPECT_EQ(processor->pending_frames(), 0u);
    auto rest = processor->flush();
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(rest->front().segment_index, 1u);
    // Rounding up happens once over the whole stream: 483,328 / 3 gives 161,110 samples. Rounding
    // each chunk to 1366 would give 161,188, so the resampler has to carry its position from one
    // chunk to the next. The flushed segment holds the 1,110 samples beyond the first 160,000.
    EXPECT_EQ(total_bytes(all) + total_bytes(*rest), 2u * ((118 * 4096 + 2) / 3));
}

TEST(NativePcmProcessor, EmptyInputAndEmptyFlush)
{
    auto processor = NativePcmProcessor::create(44100);
    ASSERT_TRUE(processor);
    auto pushed = processor->push_frames({});
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->empty());
    auto flushed = processor->flush();
    ASSERT_TRUE(flushed);
    EXPECT_TRUE(flushed->empty());

    // A single sample still makes a segment: 2 bytes at 32 bytes per millisecond is 0.06 ms, which
    // rounds to 0.
    auto passthrough = NativePcmProcessor::create(16000);
    std::vector<float> one = { 0.5f };
    ASSERT_TRUE(passthrough->push_frames(one));
    auto two_bytes = passthrough->flush();
    ASSERT_TRUE(two_bytes);
    ASSERT_EQ(two_bytes->size(), 1u);
    EXPECT_EQ(two_bytes->front().byte_size, 2u);
    EXPECT_EQ(two_bytes->front().duration_ms, 0u);
}

}
}
