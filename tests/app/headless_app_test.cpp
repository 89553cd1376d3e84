// The windowless app handle of the command harness: what runs on its runtime ends with it.

#include "app/headless_app.hpp"
#include "audio_v3/recording/status_watch.hpp"
#include "host/runtime.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nuvra::app {
namespace {

using namespace audio_v3::recording;

// A recording whose status watch still ticks when the harness lets its handle go (its input
// ended mid-recording): the handle takes the runtime down with it, so no later tick of the
// watch (the recording's end, a refusal by the service) reaches a handle that is gone.
TEST(HeadlessApp, NoWatchOfARunningRecordingOutlivesTheHandle)
{
    nuvra::testing::TempDir data { "nuvra-headless" };
    nuvra::testing::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
    std::vector<std::int16_t> const loud(16000, 16384);
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<std::int16_t const>(loud), 1, 16000) });
    auto input = std::make_shared<platform::SyntheticHost>(std::move(devices),
        platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, 0);
    RecorderEnvironment environment;
    environment.audio_host = [input] { return std::make_unique<platform::testing::ForwardingHost>(input); };
    auto manager = std::make_shared<V3RecorderManager>(std::move(environment));
    auto disavowal = std::make_shared<ServerDisavowal>();

    auto runtime = std::make_shared<host::Runtime>();
    {
        HeadlessApp app(std::make_shared<host::StateRegistry>(), runtime);
        ASSERT_TRUE(manager->start(app, { .recording_id = "rec-1" }));
        watch_recorder_status(app, manager, disavowal, "rec-1");
    }
    EXPECT_TRUE(runtime->io().stopped()) << "the runtime outlived its handle";
    // What the watch would tell next: with its runtime down, nothing runs it.
    EXPECT_TRUE(disavowal->disavow("rec-1"));
    input->pump(1600);
    EXPECT_TRUE(manager->stop());
    runtime->shutdown();
}

}
}
