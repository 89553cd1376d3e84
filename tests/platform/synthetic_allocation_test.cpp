// Counts heap allocations made on this thread while a pumped callback is delivered: the
// synthetic backend must not add any to its consumers' real-time path.

#include "platform/synthetic_audio_input.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/replace_operator_new.hpp"

#include <gtest/gtest.h>

namespace nuvra::platform {
namespace {

TEST(SyntheticAudioInput, PumpingAllocatesNothingOnceWarm)
{
    std::vector<float> const samples(4800, 0.25F);
    std::vector<SyntheticDevice> devices;
    devices.push_back(SyntheticDevice { .native_name = "mic", .display_name = "Mic", .clip = AudioClip::from_samples(std::span<float const>(samples), 1, 48000) });
    SyntheticHost host(std::move(devices), { .pacing = Pacing::Manual, .at_end = ClipEnd::Loop });
    auto device = host.default_input_device();
    std::size_t frames = 0;
    auto stream = device->build_input_stream(*device->default_input_config(), [&](InputSamples s) { frames += std::get<std::span<float const>>(s).size(); }, {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    host.pump(5000); // warms the scratch buffer for a wrapping callback

    {
        nuvra::testing::allocations::Counter probe;
        ::operator delete(::operator new(16));
        ASSERT_EQ(probe.allocations(), 1U) << "the counter itself works";
    }
    nuvra::testing::allocations::Counter counter;
    for (int i = 0; i < 100; ++i)
        host.pump(i % 2 == 0 ? 480 : 5000);
    counter.pause();
    EXPECT_EQ(counter.allocations(), 0U);
    EXPECT_EQ(frames, 5000U + 50 * 480 + 50 * 5000);
}

}
}
