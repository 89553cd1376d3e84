/*
 * Checks that PCM bytes are cut into 320,000-byte segments of ten seconds, however unevenly they
 * arrive. append returns the segments it completes and keeps the rest pending, and finish hands
 * that rest over once. The test bytes depend on their offset in the stream, so joining the
 * segments shows whether the content is still in place.
 */
#include "recording_shared/segmenter.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace nuvra::recording_shared {
namespace {

// The byte at offset i is i * 7 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes,
// so smaller shifts are visible. start continues the stream: with start 2 the first byte is 14.
std::vector<std::uint8_t> counting_bytes(std::size_t n, std::size_t start = 0)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((start + i) * 7);
    return bytes;
}

TEST(PcmSegmenter, OddByteCountIsRefusedAndChangesNothing)
{
    PcmSegmenter segmenter;
    auto bytes = counting_bytes(3);
    auto result = segmenter.append(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "PCM byte length 3 is not aligned to 2-byte Int16 samples.");
    EXPECT_EQ(segmenter.pending_bytes(), 0u);
}

TEST(PcmSegmenter, CutsExactBoundariesAcrossUnevenAppendsWithoutLosingBytes)
{
    // Appends straddling the 320,000-byte boundary, one of them spanning two segments.
    std::vector<std::size_t> sizes = { 2, 319'996, 4, 700'000, 2, 100'000 };
    PcmSegmenter segmenter;
    std::vector<PcmSegment> segments;
    // Pending bytes after each append: 2, then 319,998, then 2 with one segment cut, 60,002 with
    // two more cut, 60,004 and finally 160,004.
    std::size_t offset = 0;
    for (auto size : sizes) {
        auto cut = segmenter.append(counting_bytes(size, offset));
        ASSERT_TRUE(cut);
        offset += size;
        for (auto& s : *cut)
            segments.push_back(std::move(s));
    }
    auto last = segmenter.finish();
    ASSERT_TRUE(last);
    segments.push_back(std::move(*last));
    EXPECT_FALSE(segmenter.finish()) << "nothing pending after finish";

    // 1,120,004 bytes: three full segments and 160,004 bytes.
    ASSERT_EQ(segments.size(), 4u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].segment_index, i);
        EXPECT_EQ(segments[i].byte_size, segments[i].bytes.size());
        // The expected bytes are made afresh from the running offset, so a cut in the wrong place
        // fails here even if the sizes look right.
        EXPECT_EQ(segments[i].bytes, counting_bytes(segments[i].bytes.size(), at)) << "segment " << i;
        at += segments[i].bytes.size();
    }
    EXPECT_EQ(segments[0].byte_size, 320'000u);
    EXPECT_EQ(segments[2].duration_ms, 10'000u);
    EXPECT_EQ(segments[3].byte_size, 160'004u);
    // 160,004 / 32 is 5000.125, which rounds down.
    EXPECT_EQ(segments[3].duration_ms, 5'000u);
    EXPECT_EQ(at, offset);
}

TEST(PcmSegmenter, LastSegmentDurationRoundsHalfUp)
{
    struct Case {
        std::uint64_t bytes;
        std::uint64_t ms;
    };
    // At 32 bytes per millisecond, 14 bytes are 0.44 ms and give 0, while 16 are exactly half and
    // give 1. 319,998 bytes round up to the same 10,000 ms as a full segment.
    for (auto c : { Case { 2, 0 }, Case { 14, 0 }, Case { 16, 1 }, Case { 46, 1 }, Case { 48, 2 }, Case { 32'000, 1'000 }, Case { 319'998, 10'000 },
             Case { 320'000, 10'000 } })
        EXPECT_EQ(pcm_duration_ms(c.bytes), c.ms) << c.bytes;
    // The remainder here is 30 of 32, so the result rounds up. Adding 16 before dividing would
    // wrap around and give 0.
    EXPECT_EQ(pcm_duration_ms(std::numeric_limits<std::uint64_t>::max() - 1), (std::numeric_limits<std::uint64_t>::max() - 1) / 32 + 1);
}

TEST(PcmSegmenter, ExactMultipleLeavesNoShortSegment)
{
    PcmSegmenter segmenter;
    auto cut = segmenter.append(counting_bytes(640'000));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 2u);
    EXPECT_FALSE(segmenter.finish());
    EXPECT_EQ(segmenter.next_index(), 2u);
}

}
}
