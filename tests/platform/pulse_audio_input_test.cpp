/*
 * Checks the PulseAudio recording host against a real daemon: which sources it lists, whether
 * samples arrive unchanged, and how a stream ends when its source, its server or its owner goes
 * away. The usual path is to load a pipe source, open a stream on it through record(), write a
 * known pattern into the source's FIFO and wait on an InputCollector for the bytes or the error.
 * Loaded sources and the default source are state of the daemon, so tests take fresh names and
 * unload what they loaded. A stream is reset before its source is unloaded, except where losing
 * the source is the point.
 */
#include "platform/input_collector.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/pulse_daemon_suite.hpp"
#include "test_support/temp_dir.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace nuvra::platform::linux {
namespace {

using platform::testing::InputCollector;
using platform::testing::PulseDaemon;
using platform::testing::PulseDaemonSuite;
using namespace std::chrono_literals;

std::unique_ptr<InputDevice> device_named(PulseHost& host, std::string const& name)
{
    // Goes through the textual id, such as "pulse:mic3", so each lookup exercises the parser as
    // well as find(). The result is null when the host does not know the source, and callers have
    // to check for that.
    auto id = host.parse_device_id("pulse:" + name);
    EXPECT_TRUE(id);
    return host.find(*id);
}

class PulseAudioInput : public PulseDaemonSuite<PulseAudioInput> {
protected:
    void SetUp() override { require_daemon("the libpulse host"); }

    PulseDaemon& daemon() { return *s_daemon; }

    // A fresh virtual microphone, unique to this test.
    PulseDaemon::Source source(std::string const& format, unsigned rate, unsigned channels)
    {
        // The counter is static because gtest builds a new fixture object for every test; a plain
        // member would start again at mic1 each time. On failure the test is marked failed but
        // goes on with an empty Source, whose module is -1.
        auto const name = fmt::format("mic{}", ++s_sources);
        auto source = daemon().add_pipe_source(name, format, rate, channels);
        EXPECT_TRUE(source) << "cannot load a pipe source";
        return source.value_or(PulseDaemon::Source {});
    }

    // A playing stream on the source, feeding the collector; null (with a test failure)
    // when it cannot be opened.
    std::unique_ptr<InputStream> record(PulseDaemon::Source const& mic, StreamConfig config, InputCollector& collector, StreamOptions options = {})
    {
        // The host and the device are locals, so the returned stream outlives both and must not
        // depend on either of them.
        PulseHost host;
        auto device = device_named(host, mic.name);
        EXPECT_TRUE(device) << mic.name << " is not listed";
        if (!device)
            return nullptr;
        auto stream = device->build_input_stream(config, collector.data_callback(), collector.error_callback(), options);
        EXPECT_TRUE(stream) << stream.error();
        if (!stream)
            return nullptr;
        // A failed play() marks the test failed, yet the stream is still returned; only a missing
        // device or a failed build gives null.
        auto played = (*stream)->play();
        EXPECT_TRUE(played) << played.error();
        // The explicit move is needed because *stream is an lvalue inside the result object, and a
        // unique_ptr cannot be copied.
        return std::move(*stream);
    }

    static inline int s_sources = 0;
};

// Distinct, non-zero stereo frames, so that the fed block can be found in what arrives.
std::vector<std::int16_t> pattern(std::size_t frames, unsigned channels)
{
    // Magnitudes run from 1 to 30000, which fits in 16 bits, and every third sample is negative.
    // The first four are -1, 7920, 15839 and -23758. No sample is 0, so silence can never match
    // the pattern.
    std::vector<std::int16_t> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(1 + (i * 7919) % 30000) * ((i % 3 == 0) ? -1 : 1);
    return samples;
}

std::span<std::byte const> as_bytes(std::vector<std::int16_t> const& samples)
{
    return std::as_bytes(std::span(samples));
}

TEST_F(PulseAudioInput, ListsSourcesAsPulseIdsWithoutMonitors)
{
    auto const a = source("s16le", 48000, 2);
    auto const b = source("float32le", 16000, 1);
    // The mono source is made the default so that the default device can be told apart from the
    // stereo one by id, channels and rate.
    ASSERT_TRUE(daemon().set_default_source(b.name));

    PulseHost host;
    auto devices = host.input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::set<std::string> ids;
    for (auto const& device : *devices) {
        ids.insert(device->id().value());
        EXPECT_FALSE(device->name().empty());
    }
    EXPECT_TRUE(ids.contains("pulse:" + a.name));
    EXPECT_TRUE(ids.contains("pulse:" + b.name));
    // The daemon's null sink is called "out", so this is the monitor that must stay hidden. The
    // find() further down must refuse it too, even when it is asked for by its exact id.
    EXPECT_FALSE(ids.contains("pulse:out.monitor"));

    auto default_device = host.default_input_device();
    ASSERT_TRUE(default_device);
    EXPECT_EQ(default_device->id(), "pulse:" + b.name);
    EXPECT_EQ(default_device->default_input_config(), (StreamConfig { 1, 16000, SampleFormat::F32 }));

    auto stereo = device_named(host, a.name);
    ASSERT_TRUE(stereo);
    // The source runs in s16le, but the suggested format is F32: channels and rate follow the
    // source, the sample format does not. The ranges below offer each channel count up to the
    // source's two, in both formats.
    EXPECT_EQ(stereo->default_input_config(), (StreamConfig { 2, 48000, SampleFormat::F32 }));
    EXPECT_EQ(stereo->supported_input_configs(), (std::vector<ConfigRange> {
                                                     { 1, 1, 384000, SampleFormat::F32 },
                                                     { 1, 1, 384000, SampleFormat::I16 },
                                                     { 2, 1, 384000, SampleFormat::F32 },
                                                     { 2, 1, 384000, SampleFormat::I16 },
                                                 }));
    EXPECT_FALSE(host.find(DeviceId("pulse", "out.monitor")));
    EXPECT_FALSE(host.find(DeviceId("pulse", "gone")));

    // A default that names a monitor is no default at all.
    ASSERT_TRUE(daemon().set_default_source("out.monitor"));
    EXPECT_FALSE(host.default_input_device());
    daemon().unload(a);
    daemon().unload(b);
}

TEST_F(PulseAudioInput, RecordsTheSourceSampleForSample)
{
    struct Case {
        char const* name;
        SampleFormat format;
        std::uint32_t fragment_frames;
    };
    // The source stays s16le in both cases, so the first covers the conversion to float and the
    // second the direct path with a large fragment request.
    for (auto const& c : { Case { "float, default fragment", SampleFormat::F32, 0 }, Case { "s16, oversized fragment asked", SampleFormat::I16, 16384 } }) {
        SCOPED_TRACE(c.name);
        auto const mic = source("s16le", 48000, 2);
        InputCollector collector;
        auto stream = record(mic, { 2, 48000, c.format }, collector, { .fragment_frames = c.fragment_frames });
        ASSERT_TRUE(stream);

        auto const fed = pattern(24000, 2); // half a second
        // feed() counts bytes: 24000 stereo frames are 48000 samples, or 96000 bytes. The stream
        // delivers the same number of samples, which takes 192000 bytes as F32, hence the separate
        // sample size in the wait.
        ASSERT_EQ(PulseDaemon::feed(mic.fifo, as_bytes(fed)), fed.size() * 2);
        std::size_t const sample_bytes = sample_format_bytes(c.format);
        ASSERT_TRUE(collector.wait_for_bytes(fed.size() * sample_bytes));

        std::vector<std::int16_t> got;
        if (c.format == SampleFormat::F32) {
            // Scaling by 32768 undoes the conversion exactly: 7920 arrives as 0.24169921875 and
            // becomes 7920 again. A float holds every 16-bit value without loss, so the comparison
            // needs no tolerance.
            for (float f : collector.samples<float>())
                got.push_back(static_cast<std::int16_t>(std::lround(f * 32768.0F)));
        } else {
            got = collector.samples<std::int16_t>();
        }
        // Other samples may come before the fed block, so its first 16 samples (8 frames) locate
        // it. The length is checked before std::equal, which would otherwise read past the end of
        // got.
        auto const start = std::search(got.begin(), got.end(), fed.begin(), fed.begin() + 16);
        ASSERT_NE(start, got.end()) << "the fed block never arrived";
        ASSERT_GE(static_cast<std::size_t>(got.end() - start), fed.size());
        EXPECT_TRUE(std::equal(fed.begin(), fed.end(), start));
        // Callback sizes are counted in samples, so the frame limit is doubled for stereo. It has
        // to hold even when 16384 frames per fragment were asked for.
        for (auto samples : collector.callback_samples())
            EXPECT_LE(samples, std::size_t { max_callback_frames } * 2);
        EXPECT_TRUE(collector.errors().empty());
        EXPECT_EQ(stream->losses().lost_frames, 0U);
        stream.reset();
        daemon().unload(mic);
    }
}

TEST_F(PulseAudioInput, UnpluggedSourceFailsTheStreamInsteadOfMoving)
{
    auto const mic = source("s16le", 16000, 1);
    auto const other = source("s16le", 16000, 1);
    // A live default source gives the server somewhere to move the stream to, which is exactly
    // what must not happen when mic disappears.
    ASSERT_TRUE(daemon().set_default_source(other.name));
    InputCollector collector;
    auto stream = record(mic, { 1, 16000, SampleFormat::I16 }, collector);
    ASSERT_TRUE(stream);
    auto const fed = pattern(1600, 1);
    ASSERT_EQ(PulseDaemon::feed(mic.fifo, as_bytes(fed)), fed.size() * 2);
    ASSERT_TRUE(collector.wait_for_bytes(fed.size() * 2));

    ASSERT_TRUE(daemon().unload(mic));
    ASSERT_TRUE(collector.wait_for_error(5s)) << "the stream went on after its source was unplugged";
    auto const errors = collector.errors();
    // The loss is reported once, not once per callback or per retry.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_FALSE(errors[0].empty());

    // The other microphone is live, but nothing of it reaches the failed stream.
    auto const before = collector.bytes().size();
    PulseDaemon::feed(other.fifo, as_bytes(fed));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.bytes().size(), before);
    EXPECT_FALSE(stream->play());
    stream.reset();
    daemon().unload(other);
}

TEST_F(PulseAudioInput, SuspendedSourceStopsTheCallbacksWithoutAnError)
{
    // A suspended source is not a failure of the stream: the consumers notice the silence
    // gap themselves.
    auto const mic = source("s16le", 16000, 1);
    InputCollector collector;
    auto stream = record(mic, { 1, 16000, SampleFormat::I16 }, collector);
    ASSERT_TRUE(stream);
    auto const fed = pattern(1600, 1);
    PulseDaemon::feed(mic.fifo, as_bytes(fed));
    ASSERT_TRUE(collector.wait_for_bytes(fed.size() * 2));
    // The argument 1 suspends the source; it stays loaded, unlike in the unplug test, so the
    // stream still has something to be attached to.
    ASSERT_TRUE(daemon().pactl(fmt::format("suspend-source {} 1", mic.name)));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(collector.errors().empty());
    stream.reset();
    daemon().unload(mic);
}

TEST_F(PulseAudioInput, DestroyingAStreamStopsItsCallbacksAtOnce)
{
    auto const mic = source("s16le", 16000, 1);
    InputCollector collector;
    auto stream = record(mic, { 1, 16000, SampleFormat::F32 }, collector, { .fragment_frames = 160 });
    ASSERT_TRUE(stream);
    std::atomic<bool> feeding { true };
    // Feeding goes on while the stream is destroyed, so callbacks stopping cannot be put down to a
    // lack of data. The 50 ms deadline lets the loop notice the cleared flag soon.
    std::thread feeder([&] {
        auto const chunk = pattern(160, 1);
        while (feeding)
            PulseDaemon::feed(mic.fifo, as_bytes(chunk), 50ms);
    });
    // EXPECT rather than ASSERT until the join: an early return would destroy a joinable
    // std::thread and end the program. The wait covers 3200 float samples, 200 ms or 20 fragments.
    EXPECT_TRUE(collector.wait_for_bytes(3200 * 4));
    stream.reset();
    auto const after = collector.callbacks();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.callbacks(), after);
    EXPECT_TRUE(collector.errors().empty());
    feeding = false;
    feeder.join();
    daemon().unload(mic);
}

TEST_F(PulseAudioInput, SourceGoneBeforeTheStreamIsBuilt)
{
    auto const mic = source("s16le", 16000, 1);
    PulseHost host;
    auto device = device_named(host, mic.name);
    ASSERT_TRUE(device);
    ASSERT_TRUE(daemon().unload(mic));
    // The device was found while its source existed, so it is the build that must notice the loss.
    // Asking for U16 below gives the format error instead, which shows that the format is checked
    // before the server is asked.
    auto stream = device->build_input_stream({ 1, 16000, SampleFormat::F32 }, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "No such entity");
    EXPECT_EQ(device->build_input_stream({ 1, 16000, SampleFormat::U16 }, {}, {}).error(), "PulseAudio streams deliver f32 or i16 samples, not u16");
}

TEST_F(PulseAudioInput, ServerGoneFailsTheStream)
{
    // A daemon of this test's own, so that the others keep theirs.
    std::string why;
    // Starting it points PULSE_SERVER at the new daemon, so the host inside record() connects
    // there. Resetting it stops the process and puts the earlier address back.
    auto own = PulseDaemon::start(&why);
    ASSERT_TRUE(own) << why;
    auto const mic = own->add_pipe_source("doomed", "s16le", 16000, 1);
    ASSERT_TRUE(mic);
    InputCollector collector;
    auto stream = record(*mic, { 1, 16000, SampleFormat::F32 }, collector);
    ASSERT_TRUE(stream);
    own.reset();
    ASSERT_TRUE(collector.wait_for_error(5s)) << "the stream outlived its server silently";
    EXPECT_EQ(collector.errors().size(), 1U);
    stream.reset();
}

TEST(PulseHostWithoutServer, ListingFailsWithTheServersError)
{
    nuvra::testing::TempDir dir;
    // Nothing listens at this path, so the connection fails. Only the listing can carry the error
    // text; the default device and find() just come back empty.
    nuvra::testing::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str());
    PulseHost host(500ms);
    auto devices = host.input_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "Connection refused");
    EXPECT_FALSE(host.default_input_device());
    EXPECT_FALSE(host.find(DeviceId("pulse", "anything")));
}

}
}
