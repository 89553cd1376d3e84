// Counts heap allocations on the thread that delivers audio while the session recorder's
// callback runs: the real-time path must allocate nothing, whatever the format and whether
// the buffer is taken or dropped. It lives in this program because the audio_v3 program
// already replaces operator new for its own real-time checks; the counter here is shared
// with the synthetic host's check.

#include "audio_v3/recording/recorder.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace nuvra::audio_v3::recording {
namespace {

using platform::testing::ForwardingHost;

template<typename Sample>
void expect_callback_allocates_nothing(std::vector<Sample> const& samples, std::uint16_t channels)
{
    nuvra::testing::FakeApp app;
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<Sample const>(samples), channels, 48000) });
    auto host = std::make_shared<platform::SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    RecorderEnvironment environment;
    environment.audio_host = [host] { return std::make_unique<ForwardingHost>(host); };
    // Small enough for the unpaced callbacks below to overrun it.
    environment.hand_over_frames = 48'000;
    V3RecorderManager manager(std::move(environment));
    ASSERT_TRUE(manager.start(app, { .recording_id = "alloc" }));
    // Wrapping around the clip makes the synthetic host size its scratch once, for every
    // callback size below; that allocation is the test host's, not the recorder's.
    for (int i = 0; i < 3; ++i) {
        while (manager.hand_over_free_frames().value_or(SIZE_MAX) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host->pump(20000);
    }

    {
        nuvra::testing::allocations::Counter probe;
        ::operator delete(::operator new(16));
        ASSERT_EQ(probe.allocations(), 1U) << "the counter itself works";
    }
    nuvra::testing::allocations::Counter counter;
    for (int i = 0; i < 200; ++i) {
        // Paced by the writer half the time; the rest may overrun the hand-over and is dropped.
        if (i % 2 == 0) {
            counter.pause();
            while (manager.hand_over_free_frames().value_or(SIZE_MAX) < 20000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            counter.resume();
        }
        host->pump(i % 10 == 9 ? 20000 : 4096);
    }
    counter.pause();
    EXPECT_EQ(counter.allocations(), 0U);
    ASSERT_TRUE(manager.stop());
}

TEST(RecorderCallback, AllocatesNothingForAnyFormat)
{
    expect_callback_allocates_nothing(std::vector<float>(48000 * 2, 0.25F), 2);
    expect_callback_allocates_nothing(std::vector<std::int16_t>(48000, 1000), 1);
    expect_callback_allocates_nothing(std::vector<std::uint16_t>(48000 * 2, 40000), 2);
}

}
}
