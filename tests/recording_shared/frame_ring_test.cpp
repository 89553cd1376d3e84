// The hand-over between an audio callback and its consumer: chunks keep their callbacks'
// boundaries and order across the ring's end, a chunk without room is refused whole, and a
// sleeping consumer wakes when audio is queued or the input closes.
#include "recording_shared/frame_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nuvra::recording_shared {
namespace {

using namespace std::chrono_literals;

bool push_ramp(FrameRing& ring, std::size_t frames, float& next)
{
    return ring.push(frames, monotonic_us(), [&](auto&& put) {
        for (std::size_t i = 0; i < frames; ++i)
            put(next++);
    });
}

std::vector<float> take(FrameRing& ring)
{
    FrameChunk chunk;
    if (!ring.front(chunk))
        return {};
    std::vector<float> out(chunk.first.begin(), chunk.first.end());
    out.insert(out.end(), chunk.second.begin(), chunk.second.end());
    ring.pop(monotonic_us());
    return out;
}

TEST(FrameRing, ChunksComeOutWholeAndInOrderAcrossTheEndOfTheRing)
{
    FrameRing ring(10);
    float next = 0;
    ASSERT_TRUE(push_ramp(ring, 6, next));
    EXPECT_EQ(take(ring), (std::vector<float> { 0, 1, 2, 3, 4, 5 }));
    // Four frames left before the end: this chunk wraps.
    ASSERT_TRUE(push_ramp(ring, 7, next));
    FrameChunk chunk;
    ASSERT_TRUE(ring.front(chunk));
    EXPECT_EQ(chunk.first.size(), 4U);
    EXPECT_EQ(chunk.second.size(), 3U);
    EXPECT_EQ(take(ring), (std::vector<float> { 6, 7, 8, 9, 10, 11, 12 }));
    EXPECT_EQ(ring.queued_chunks(), 0U);
    EXPECT_EQ(ring.peak_frames(), 7U);
}

TEST(FrameRing, AChunkWithoutRoomIsRefusedWholeAndWhatIsQueuedStays)
{
    float next = 0;
    {
        FrameRing frames_full(8);
        ASSERT_TRUE(push_ramp(frames_full, 5, next));
        EXPECT_FALSE(push_ramp(frames_full, 4, next)) << "four frames, three free";
        ASSERT_TRUE(push_ramp(frames_full, 3, next));
        EXPECT_EQ(frames_full.free_frames(), 0U);
        EXPECT_EQ(take(frames_full).size(), 5U);
        EXPECT_EQ(take(frames_full).size(), 3U);
    }
    {
        FrameRing chunks_full(100, 2);
        ASSERT_TRUE(push_ramp(chunks_full, 1, next));
        ASSERT_TRUE(push_ramp(chunks_full, 1, next));
        EXPECT_FALSE(push_ramp(chunks_full, 1, next)) << "room for frames, none for another chunk";
        EXPECT_EQ(chunks_full.queued_chunks(), 2U);
    }
}

TEST(FrameRing, ASleepingConsumerWakesForAudioAndForTheEndOfInput)
{
    FrameRing ring(100);
    float next = 0;
    auto const before = std::chrono::steady_clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        (void)push_ramp(ring, 10, next);
    });
    // Far longer than the producer takes: returning early means the push woke it.
    ring.wait(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    producer.join();
    EXPECT_EQ(take(ring).size(), 10U);

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        ring.close_input();
    });
    ring.wait(30s);
    closer.join();
    EXPECT_TRUE(ring.input_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

// Small pieces gather until a wake step of frames has come; a piece as large as a step, a
// full ring and the end of input wake at once; no step means a wake per piece.
TEST(FrameRing, TheConsumerIsWokenOncePerWakeStepOfFrames)
{
    struct Case {
        char const* what;
        std::size_t capacity;
        std::size_t wake_frames;
        std::vector<std::size_t> pieces;
        std::uint32_t wakes;
    };
    Case const cases[] = {
        { "no step: each piece", 10'000, 0, { 320, 320, 320 }, 3 },
        { "20 ms pieces at 16 kHz, a 100 ms step", 10'000, 1'600, std::vector<std::size_t>(25, 320), 5 },
        { "a piece over the step wakes alone", 10'000, 1'600, { 4'096, 320, 4'096 }, 2 },
        { "the step is at most half the ring", 100, 1'600, std::vector<std::size_t>(10, 10), 2 },
        { "a refused piece wakes for what waits", 100, 50, { 40, 70 }, 1 },
        { "a refused piece with nothing waiting does not", 100, 50, { 50, 60 }, 1 },
    };
    for (auto const& c : cases) {
        FrameRing ring(c.capacity, kHandOverChunks, c.wake_frames);
        float next = 0;
        for (std::size_t piece : c.pieces)
            (void)push_ramp(ring, piece, next);
        EXPECT_EQ(ring.wakes(), c.wakes) << c.what;
    }
    FrameRing ring(10'000, kHandOverChunks, 1'600);
    float next = 0;
    ASSERT_TRUE(push_ramp(ring, 320, next));
    ring.close_input();
    EXPECT_EQ(ring.wakes(), 1U) << "the end of input";
}

// A consumer asleep below a wake step sleeps on; the step's last frames wake it, and it finds
// every piece of the step queued.
TEST(FrameRing, ASleepingConsumerWakesWhenTheStepIsComplete)
{
    FrameRing ring(10'000, kHandOverChunks, 1'000);
    float next = 0;
    std::atomic<bool> woke { false };
    std::thread consumer([&] {
        ring.wait(30s);
        woke = true;
    });
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(push_ramp(ring, 200, next));
    EXPECT_EQ(ring.wakes(), 0U);
    ASSERT_TRUE(push_ramp(ring, 200, next));
    consumer.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(ring.queued_chunks(), 5U);
}

TEST(FrameRing, FiguresTellTheCallbacksP99AndTheLongestWait)
{
    FrameRing ring(100);
    for (int i = 0; i < 98; ++i)
        ring.note_callback_us(12);
    ring.note_callback_us(40);
    ring.note_callback_us(25'000);
    float next = 0;
    ASSERT_TRUE(ring.push(1, monotonic_us() - 1'500'000, [&](auto&& put) { put(next++); }));
    (void)take(ring);
    auto const f = ring.figures();
    EXPECT_EQ(f.callbacks, 100U);
    EXPECT_EQ(f.callback_p99_us, 45U) << "40 us, to the top of its 5 us step";
    EXPECT_EQ(f.callback_max_us, 25'000U);
    EXPECT_GE(f.longest_wait_us, 1'500'000U);
    EXPECT_EQ(f.capacity_frames, 100U);
}

}
}
