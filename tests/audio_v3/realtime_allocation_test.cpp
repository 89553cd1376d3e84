// Counts heap allocations made on this thread while pumped callbacks reach dictation and
// the clip recorder: their real-time paths must allocate nothing.

#include "audio_v3/dictation/commands.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "dictation/dictation_test_support.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/replace_operator_new.hpp"

#include <gtest/gtest.h>

namespace nuvra::audio_v3 {
namespace {

using namespace dictation::testing;

// The clip holds 4800 frames of two channels, 100 ms at 48 kHz, and loops, so a long pump does not
// run out of samples. Manual pacing delivers audio only when pump is called, which keeps the
// callbacks on the thread whose allocations are counted.
std::shared_ptr<platform::SyntheticHost> stereo_host()
{
    std::vector<std::int16_t> const samples(2 * 4800, 1234);
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back(synthetic_device("mic", clip_of(samples, 2, 48000)));
    return std::make_shared<platform::SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
}

// The caller builds the std::function before the counter exists, so its own allocation is not
// counted. Pausing before the read closes the counted span right after work().
std::size_t allocations_while(std::function<void()> const& work)
{
    nuvra::testing::allocations::Counter counter;
    work();
    counter.pause();
    return counter.allocations();
}

TEST(RealTimePaths, DictationCallbacksAllocateNothing)
{
    auto host = stereo_host();
    Page page;
    dictation::DictationCaptureManager manager(dictation::DictationOptions { .host = [host] { return std::shared_ptr<platform::AudioHost>(host); } });
    ASSERT_TRUE(dictation::dictation_start(manager, "d", std::nullopt, page.channel()));
    host->pump(5000); // wraps the clip: warms the host's own scratch buffer
    ASSERT_TRUE(page.wait_messages(1, 1));
    for (int i = 1; i <= 20; ++i) {
        // Only the pump is counted; the wait that follows is not held to the rule. Odd i pumps 480
        // frames, even i 4096.
        EXPECT_EQ(allocations_while([&] { host->pump(i % 2 ? 480 : 4096); }), 0U);
        ASSERT_TRUE(page.wait_messages(1, static_cast<std::size_t>(i) + 1)); // the pool refills
    }
    ASSERT_TRUE(dictation::dictation_stop(manager, "d"));
    EXPECT_TRUE(page.log(1).of_type("error").empty());
}

TEST(RealTimePaths, ClipRecorderCallbacksAllocateNothing)
{
    auto host = stereo_host();
    microphone_check::V3ClipRecorderManager manager(microphone_check::ClipRecorderOptions { .host = [host] { return std::shared_ptr<platform::AudioHost>(host); } });
    ASSERT_TRUE(microphone_check::audio_v3_clip_recorder_start(manager, std::nullopt));
    host->pump(5000);
    EXPECT_EQ(allocations_while([&] {
        for (int i = 0; i < 100; ++i)
            host->pump(i % 2 ? 480 : 4096);
    }),
        0U);
    auto wav = microphone_check::audio_v3_clip_recorder_stop(manager);
    ASSERT_TRUE(wav);
    // A 44-byte header, then one 16-bit sample per pumped frame although the input has two
    // channels: 5000 + 24000 + 204800 = 233800 frames, so 467644 bytes. A dropped buffer would
    // make the file shorter.
    EXPECT_EQ(wav->size(), 44U + 2 * (5000 + 50 * 480 + 50 * 4096));
}

}
}
