/*
 * Pins down how FragmentSplitter turns audio fragments of arbitrary byte length into callbacks of
 * whole frames. split() feeds a list of fragments through one splitter and records what it emits,
 * with an empty optional standing for a hole. Fixed cases cover the limit, a leftover partial
 * frame and a hole; the last test drives a splitter with random sizes.
 */
#include "platform/linux/fragment_splitter.hpp"

#include <gtest/gtest.h>
#include <random>

namespace nuvra::platform::linux {
namespace {

struct Emitted {
    std::vector<std::byte> bytes;
    std::vector<std::size_t> frames;
};

// Values wrap after 255. A second run can continue the first: numbered(6, 1) followed by
// numbered(6, 7) equals numbered(12).
std::vector<std::byte> numbered(std::size_t count, int first = 1)
{
    std::vector<std::byte> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::byte>((first + static_cast<int>(i)) & 0xFF);
    return bytes;
}

// Stereo 16-bit frames (4 bytes), at most 4 frames per callback.
Emitted split(std::vector<std::optional<std::vector<std::byte>>> const& fragments, std::vector<std::size_t> const& hole_sizes = {})
{
    FragmentSplitter splitter(4, 4);
    Emitted out;
    // Index of the next hole size. Each empty fragment uses up one entry, and at() throws if the
    // test listed too few.
    std::size_t hole = 0;
    for (auto const& fragment : fragments) {
        auto emit = [&](std::byte const* data, std::size_t frames) {
            out.bytes.insert(out.bytes.end(), data, data + frames * 4);
            out.frames.push_back(frames);
        };
        if (fragment)
            splitter.push(fragment->data(), fragment->size(), emit);
        else
            splitter.push(nullptr, hole_sizes.at(hole++), emit);
    }
    return out;
}

TEST(FragmentSplitter, CutsLongFragmentsAtTheLimit)
{
    auto const data = numbered(40);
    auto const out = split({ data });
    EXPECT_EQ(out.frames, (std::vector<std::size_t> { 4, 4, 2 }));
    EXPECT_EQ(out.bytes, data);
}

TEST(FragmentSplitter, APartialFrameWaitsForTheNextFragment)
{
    auto const a = numbered(6, 1);
    auto const b = numbered(6, 7);
    auto const out = split({ a, b });
    // The first 6 bytes give one frame and leave 2 bytes; those and the next 6 make 8, so two
    // frames.
    EXPECT_EQ(out.frames, (std::vector<std::size_t> { 1, 2 }));
    EXPECT_EQ(out.bytes, numbered(12));
}

TEST(FragmentSplitter, AHoleBecomesSilenceOfTheSameLength)
{
    auto const a = numbered(4);
    auto const out = split({ a, std::nullopt, a }, { 8 });
    EXPECT_EQ(out.frames, (std::vector<std::size_t> { 1, 2, 1 }));
    std::vector<std::byte> expected = a;
    expected.resize(12, std::byte { 0 });
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(out.bytes, expected);
}

TEST(FragmentSplitter, AnyFragmentationKeepsEveryByteInOrderAndWithinTheLimit)
{
    // The fixed seed keeps the sequence of random numbers the same from run to run, so a failure
    // can be repeated.
    std::mt19937 random(20261215);
    auto const data = numbered(10'003);
    FragmentSplitter splitter(4, 4096 / 4);
    Emitted out;
    std::size_t offset = 0;
    while (offset < data.size()) {
        std::size_t const size = std::min<std::size_t>(data.size() - offset, std::uniform_int_distribution<std::size_t>(1, 9000)(random));
        splitter.push(data.data() + offset, size, [&](std::byte const* bytes, std::size_t frames) {
            out.bytes.insert(out.bytes.end(), bytes, bytes + frames * 4);
            out.frames.push_back(frames);
        });
        offset += size;
    }
    // 10,003 bytes are 2500 frames of 4 bytes, with 3 bytes still waiting for the rest of a frame.
    EXPECT_EQ(splitter.pending_bytes(), 3U);
    ASSERT_EQ(out.bytes.size(), 10'000U);
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), data.begin()));
    for (auto frames : out.frames)
        EXPECT_LE(frames, 1024U);
}

}
}
