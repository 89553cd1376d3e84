// Counts heap allocations made on this thread while a pumped callback is delivered: the
// synthetic backend must not add any to its consumers' real-time path.

#include "platform/synthetic_audio_input.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

// The replacement pair below is malloc/free based on purpose; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}

void* operator new(std::size_t size)
{
    if (t_counting)
        ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

    t_counting = true;
    ::operator delete(::operator new(16)); // the counter itself works
    ASSERT_EQ(t_allocations, 1U);
    t_allocations = 0;
    for (int i = 0; i < 100; ++i)
        host.pump(i % 2 == 0 ? 480 : 5000);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0U);
    EXPECT_EQ(frames, 5000U + 50 * 480 + 50 * 5000);
}

}
}
