/*
 * These tests run list_input_devices against synthetic hosts with planted faults, then through the
 * commands that take their host from NUVRA_AUDIO_INPUT, and last against a PulseAudio daemon
 * started for the test. They settle where a fault ends up: a failed listing fails the call, a
 * device whose id or ranges cannot be read is dropped with a line in skipped_device_errors, and an
 * unreadable default config stays with its device as default_config_error. The expected JSON is
 * compared as text, so key order and nulls count as well.
 */
#include "audio_v3/microphone/input_devices.hpp"
#include "test_support/skips.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/pulse_daemon.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nuvra::audio_v3::microphone {
namespace {

using platform::AudioClip;
using platform::SyntheticDevice;
using platform::SyntheticHost;

AudioClip clip(std::uint16_t channels, std::uint32_t rate)
{
    // Four silent frames are enough, because the listing tests look at the clip's channels and
    // rate and not at its sound.
    std::vector<std::int16_t> const samples(channels * 4, 0);
    return AudioClip::from_samples(std::span<std::int16_t const>(samples), channels, rate);
}

SyntheticDevice device(std::string name, AudioClip audio, platform::SyntheticDeviceFaults faults = {})
{
    return SyntheticDevice { .native_name = name, .display_name = "Mic " + name, .clip = std::move(audio), .faults = std::move(faults) };
}

// Three of the five devices carry one fault each, set between two healthy ones, so the test also
// shows that a fault does not end the walk over the list.
TEST(InputDevices, DescribesEveryDeviceAndSkipsOnlyThoseThatCannotBeDescribed)
{
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("usb", clip(1, 48000)));
    devices.push_back(device("broken-id", clip(1, 48000), { .id = "id gone" }));
    devices.push_back(device("no-default", clip(2, 44100), { .default_config = "config gone" }));
    devices.push_back(device("no-ranges", clip(1, 16000), { .supported_configs = "ranges gone" }));
    devices.push_back(device("builtin", clip(2, 44100)));
    // The last argument is the default device's index in the full list. Index 4 is "builtin",
    // which comes out third in the result, so the default mark must not be worked out from
    // positions after skipping.
    SyntheticHost host(std::move(devices), {}, 4);

    auto snapshot = list_input_devices(host);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The numbers in the skipped errors are zero-based places in the host's list: "broken-id" is
    // #1 and "no-ranges" is #3, although "no-default" between them is still listed.
    EXPECT_EQ(support::json::dump(to_json(*snapshot)),
        R"({"supported":true,"platform":"linux","devices":[)"
        R"({"id":"synthetic:usb","name":"Mic usb","is_default":false,"default_config":{"channels":1,"sample_rate_hz":48000,"sample_format":"i16"},"default_config_error":null,"supported_configs":[{"channels":1,"min_sample_rate_hz":48000,"max_sample_rate_hz":48000,"sample_format":"i16"}]},)"
        R"({"id":"synthetic:no-default","name":"Mic no-default","is_default":false,"default_config":null,"default_config_error":"config gone","supported_configs":[{"channels":2,"min_sample_rate_hz":44100,"max_sample_rate_hz":44100,"sample_format":"i16"}]},)"
        R"({"id":"synthetic:builtin","name":"Mic builtin","is_default":true,"default_config":{"channels":2,"sample_rate_hz":44100,"sample_format":"i16"},"default_config_error":null,"supported_configs":[{"channels":2,"min_sample_rate_hz":44100,"max_sample_rate_hz":44100,"sample_format":"i16"}]}],)"
        R"("skipped_device_errors":["input device #1: Failed to read device id: id gone","input device #3: Failed to read supported input configs: ranges gone"]})");
}

TEST(InputDevices, NoMicrophoneAtAllIsAnEmptyListNotAnError)
{
    SyntheticHost host({}, {}, std::nullopt);
    auto snapshot = list_input_devices(host);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(support::json::dump(to_json(*snapshot)), R"({"supported":true,"platform":"linux","devices":[],"skipped_device_errors":[]})");
}

TEST(InputDevices, DefaultGoneMeansNoDeviceIsMarkedDefault)
{
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("usb", clip(1, 48000)));
    devices.push_back(device("builtin", clip(1, 48000)));
    // Index 0 makes "usb" the default, and unplugging it leaves "builtin" alone in the list. The
    // remaining device must not inherit the mark just because it is now first.
    SyntheticHost host(std::move(devices), {}, 0);
    host.unplug("usb");
    auto snapshot = list_input_devices(host);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->devices.size(), 1U);
    EXPECT_FALSE(snapshot->devices[0].is_default);
}

TEST(InputDevices, ListingFailureFailsTheCommand)
{
    SyntheticHost host({}, {});
    host.set_listing_error("server gone");
    EXPECT_EQ(list_input_devices(host).error(), "Failed to list input devices: server gone");
}

TEST(InputDevices, CommandUsesTheConfiguredHost)
{
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "voice.wav";
    // Writes 0.05 seconds of a 300 Hz tone as 16-bit mono. The rate of 22050 is checked again
    // below, which shows that the listed config comes from this file. A missing sox gives a
    // non-zero status and stops the test here.
    ASSERT_EQ(std::system(fmt::format("sox -n -r 22050 -c 1 -b 16 -e signed {} synth 0.05 sine 300 2>/dev/null", wav.string()).c_str()), 0);
    nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", ("synthetic:" + wav.string()).c_str());
    // Both command names are driven through the same pointer type, so they must share a signature
    // and give the same answer.
    for (auto* command : { &audio_v3_audio_input_devices, &recording_audio_input_devices }) {
        auto snapshot = command();
        ASSERT_TRUE(snapshot) << snapshot.error();
        ASSERT_EQ(snapshot->devices.size(), 1U);
        EXPECT_EQ(snapshot->devices[0].id, "synthetic:voice.wav");
        EXPECT_TRUE(snapshot->devices[0].is_default);
        EXPECT_EQ(snapshot->devices[0].default_config->sample_rate_hz, 22050U);
    }
    // Sets the same variable a second time. The command below must look at the environment again
    // and not keep the host it used in the loop.
    nuvra::testing::ScopedEnv missing("NUVRA_AUDIO_INPUT", ("synthetic:" + (dir.path() / "none.wav").string()).c_str());
    EXPECT_EQ(audio_v3_audio_input_devices().error(), fmt::format("Failed to list input devices: synthetic input: cannot open {}", (dir.path() / "none.wav").string()));
}

TEST(InputDevices, ListsTheRealServersVirtualMicrophone)
{
    using platform::testing::PulseDaemon;
    if (!PulseDaemon::installed())
        NUVRA_SKIP_ONLY_IF_ALLOWED("pulse", "pulseaudio is not installed: the device list is not tested against a real server");
    std::string why;
    auto daemon = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << why;
    // The source is made the default explicitly further down, since is_default is compared with
    // what the server reports.
    auto mic = daemon->add_pipe_source("virtualmic", "s16le", 48000, 2);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(daemon->set_default_source("virtualmic"));

    platform::linux::PulseHost host;
    auto snapshot = list_input_devices(host);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_EQ(snapshot->devices.size(), 1U) << "the null sink's monitor must not be listed";
    auto const& listed = snapshot->devices[0];
    EXPECT_EQ(listed.id, "pulse:virtualmic");
    EXPECT_TRUE(listed.is_default);
    ASSERT_TRUE(listed.default_config);
    EXPECT_EQ(listed.default_config->channels, 2);
    EXPECT_EQ(listed.default_config->sample_rate_hz, 48000U);
    // The pipe source was created as s16le, yet the listed format is f32, so the format is what
    // the host captures in and not the server's own sample type.
    EXPECT_EQ(listed.default_config->sample_format, "f32");
    EXPECT_FALSE(listed.default_config_error);
    EXPECT_TRUE(snapshot->skipped_device_errors.empty());

    // The same host object is asked again after its one source is gone, so a list cached from the
    // first call would fail here.
    ASSERT_TRUE(daemon->unload(*mic));
    snapshot = list_input_devices(host);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->devices.empty());
}

TEST(InputDevices, NoAudioServerFailsTheList)
{
    nuvra::testing::TempDir dir;
    // The socket path lies in a fresh temporary directory where nothing listens. The variable has
    // to be set before the host is built and stay set through the listing, so that a server
    // running on the machine is not reached instead.
    nuvra::testing::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str());
    platform::linux::PulseHost host(std::chrono::milliseconds(500));
    EXPECT_EQ(list_input_devices(host).error(), "Failed to list input devices: Connection refused");
}

}
}
