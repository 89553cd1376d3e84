// Counts heap allocations on the thread that delivers audio while the recorder's callback
// runs: the real-time path must allocate nothing, whatever the format and whether the
// buffer is taken or dropped. (This program's only replacement of operator new.)

#include "audio_v3/recording/recorder.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/fake_app.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <thread>

// The replacement pair is malloc/free based on purpose; GCC cannot see that.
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

namespace nuvra::audio_v3::recording {
namespace {

class ForwardingHost final : public platform::AudioHost {
public:
    explicit ForwardingHost(std::shared_ptr<platform::SyntheticHost> inner)
        : m_inner(std::move(inner))
    {
    }
    std::string_view name() const override { return m_inner->name(); }
    std::expected<std::vector<std::unique_ptr<platform::InputDevice>>, std::string> input_devices() override { return m_inner->input_devices(); }
    std::unique_ptr<platform::InputDevice> default_input_device() override { return m_inner->default_input_device(); }

private:
    std::shared_ptr<platform::SyntheticHost> m_inner;
};

template<typename Sample>
void expect_callback_allocates_nothing(std::vector<Sample> const& samples, std::uint16_t channels)
{
    nuvra::testing::FakeApp app;
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<Sample const>(samples), channels, 48000) });
    auto host = std::make_shared<platform::SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    RecorderEnvironment environment;
    environment.audio_host = [host] { return std::make_unique<ForwardingHost>(host); };
    V3RecorderManager manager(std::move(environment));
    ASSERT_TRUE(manager.start(app, { .recording_id = "alloc" }));
    // Wrapping around the clip makes the synthetic host size its scratch once, for every
    // callback size below; that allocation is the test host's, not the recorder's.
    for (int i = 0; i < 3; ++i) {
        while (manager.free_pool_buffers().value_or(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host->pump(20000);
    }

    t_allocations = 0;
    t_counting = true;
    ::operator delete(::operator new(16)); // the counter itself works
    ASSERT_EQ(t_allocations, 1U);
    t_allocations = 0;
    for (int i = 0; i < 200; ++i) {
        // Paced by the writer half the time; the rest overruns the pool and is dropped.
        if (i % 2 == 0) {
            t_counting = false;
            while (manager.free_pool_buffers().value_or(1) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            t_counting = true;
        }
        host->pump(i % 10 == 9 ? 20000 : 4096);
    }
    t_counting = false;
    EXPECT_EQ(t_allocations, 0U);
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
