/*
 * Plays clips through the synthetic audio host, which stands in for a microphone, and checks what
 * arrives, along with the settings that select it. The streaming tests wrap a clip in a host, open
 * its default device and play it, then compare what an InputCollector gathered with the samples
 * that went in. Under manual pacing, pump(n) asks a playing stream for one callback of n frames
 * and returns how many callbacks were made, so no clock is involved; under the other pacings the
 * tests wait on the collector instead. Two tests run sox and fail without it. A collector is
 * declared before its stream, so the stream is destroyed first and its callbacks end while the
 * collector still exists.
 */
#include "platform/synthetic_audio_input.hpp"
#include "platform/input_collector.hpp"
#include "test_support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <optional>
#include <span>

namespace nuvra::platform {
namespace {

using testing::InputCollector;
using namespace std::chrono_literals;

// Samples whose position can be told from their value: 37 is odd, so no value repeats within
// 65,536 samples, and a skipped, repeated or swapped frame shows up in a comparison. The first
// values are -32768, -32731 and -32694; sample 1772 wraps round to -32740. Zero first occurs at
// sample 32768, so in the shorter ramps used here a zero can only be silence added by the host.
std::vector<std::int16_t> ramp(std::size_t count)
{
    std::vector<std::int16_t> samples(count);
    // The inner cast to int comes before the subtraction because i is unsigned: 0 - 32768 in
    // size_t would wrap to a huge number instead of giving -32768.
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
    return samples;
}

// The name is used twice, so it is copied rather than moved. Tests rely on both forms: "usb"
// appears in ids and error texts, "Device usb" is the display name. Without faults, every
// operation of the device is expected to work.
SyntheticDevice device(std::string name, AudioClip clip, SyntheticDeviceFaults faults = {})
{
    return SyntheticDevice { .native_name = name, .display_name = "Device " + name, .clip = std::move(clip), .faults = std::move(faults) };
}

// A host with the single device "mic", which is therefore the default one that build_playing()
// opens. Nothing is delivered until the test calls pump().
std::unique_ptr<SyntheticHost> manual_host(AudioClip clip, ClipEnd at_end = ClipEnd::Silence)
{
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("mic", std::move(clip)));
    return std::make_unique<SyntheticHost>(std::move(devices), SyntheticOptions { .pacing = Pacing::Manual, .at_end = at_end });
}

// A 16-bit PCM WAV file of `samples`; `declared_bytes` (default: the samples' size) is the
// data size its header states.
void write_i16_wav(std::filesystem::path const& path, std::span<std::int16_t const> samples, std::uint16_t channels, std::uint32_t rate,
    std::optional<std::uint32_t> declared_bytes = std::nullopt)
{
    // Only the header follows declared_bytes; the samples are written in full either way. A caller
    // that declares more than it passes has to extend the file itself.
    std::uint32_t const data_bytes = declared_bytes.value_or(static_cast<std::uint32_t>(samples.size_bytes()));
    std::string header;
    // WAV numbers are little-endian, so the low byte goes first: 8000 is 0x1F40 and becomes 40 1F
    // 00 00 through u32. The zero bytes survive because the header is a std::string, written by
    // its length and not up to a terminator.
    auto u16 = [&](std::uint32_t v) { header += static_cast<char>(v & 0xFF); header += static_cast<char>((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    header += "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's heading make 36. With the 8 bytes before it, the header is 44 bytes
    // long, a figure that the tests resizing these files depend on.
    u32(36 + data_bytes);
    header += "WAVE";
    header += "fmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, then bytes per frame, both from two bytes per sample: 8000 Hz stereo gives
    // 32000 and 4. They must agree with the rate, channels and bit depth around them.
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    header += "data";
    u32(data_bytes);
    std::ofstream out(path, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<char const*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
}

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t bytes_read_by_process()
{
    // Linux keeps this counter for the whole process, so a caller takes it before and after the
    // work and subtracts. Reads made by other threads in between are counted too.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    // Reached when the file cannot be opened or has no such entry. The difference between two
    // calls is then 0, which fails the lower bound in the test that uses it instead of passing
    // unnoticed.
    return 0;
}

// Opens the host's default device at the device's own default configuration and starts it. Under
// real-time or unpaced pacing, callbacks may already be running when this returns. The checks are
// EXPECT_ because the ASSERT_ macros need a function that returns void.
std::unique_ptr<InputStream> build_playing(AudioHost& host, InputCollector& collector, StreamOptions options = {})
{
    auto device = host.default_input_device();
    EXPECT_TRUE(device);
    auto config = device->default_input_config();
    EXPECT_TRUE(config);
    auto stream = device->build_input_stream(*config, collector.data_callback(), collector.error_callback(), options);
    EXPECT_TRUE(stream) << stream.error();
    EXPECT_TRUE((*stream)->play());
    // The stream sits inside the result object and has a single owner, so it must be moved out
    // explicitly. The device handle ends here while the stream plays on.
    return std::move(*stream);
}

// Half a second at 44,100 Hz is 22,050 stereo frames, or 88,200 bytes of 16-bit samples.
TEST(SyntheticAudioInput, PlaysAWavFileByteForByteAtItsOwnConfiguration)
{
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "speech.wav";
    auto const raw = dir.path() / "speech.raw";
    ASSERT_EQ(std::system(fmt::format("sox -n -r 44100 -c 2 -b 16 -e signed {} synth 0.5 pinknoise 2>/dev/null", wav.string()).c_str()), 0);
    // The reference bytes come from sox decoding the same file, not from this project's own WAV
    // reader, so a mistake in that reader cannot hide on both sides of the comparison.
    ASSERT_EQ(std::system(fmt::format("sox {} -t raw {} 2>/dev/null", wav.string(), raw.string()).c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    // Stream buffer iterators take every byte as it is, whereas formatted reads would skip those
    // that look like white space. The extra parentheses keep the line from being parsed as a
    // function declaration.
    std::vector<char> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Stall makes the byte count exact: silence or a second pass after the end would make the
    // received data longer than the file.
    auto host = SyntheticHost::from_wav(wav, SyntheticOptions { .pacing = Pacing::Unpaced, .at_end = ClipEnd::Stall });
    ASSERT_TRUE(host) << host.error();
    auto devices = (*host)->input_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1U);
    EXPECT_EQ((*devices)[0]->id(), "synthetic:speech.wav");
    EXPECT_EQ((*devices)[0]->name(), "Synthetic input (speech.wav)");
    EXPECT_EQ((*devices)[0]->default_input_config(), (StreamConfig { 2, 44100, SampleFormat::I16 }));
    // The lowest and highest rate are equal: the device offers the file's own rate and no other.
    EXPECT_EQ((*devices)[0]->supported_input_configs(), (std::vector { ConfigRange { 2, 44100, 44100, SampleFormat::I16 } }));

    InputCollector collector;
    // 22,050 frames do not divide by 1,000, so callbacks cannot all have the same size. The checks
    // below therefore look at the first size and at the sum.
    auto stream = build_playing(**host, collector, StreamOptions { .fragment_frames = 1000 });
    ASSERT_TRUE(collector.wait_for_bytes(expected.size()));
    std::this_thread::sleep_for(20ms); // a stalled clip delivers nothing more
    auto const got = collector.bytes();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size()), 0);
    auto const sizes = collector.callback_samples();
    EXPECT_EQ(sizes.front(), 2000U); // fragment_frames × channels
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t { 0 }) * 2, expected.size());
    EXPECT_TRUE(collector.errors().empty());
}

// Asks for 3 + 3 + 2 = 8 frames of a five-frame clip. The second request crosses the end and the
// third starts beyond it, so both a partly filled and an empty callback are covered for each
// ending.
TEST(SyntheticAudioInput, ClipEndsAsConfigured)
{
    auto const samples = ramp(10); // five stereo frames
    struct Case {
        char const* name;
        ClipEnd at_end;
        std::vector<std::int16_t> expected;
        std::size_t errors;
    };
    std::vector<std::int16_t> silence_after = samples;
    // Eight stereo frames are 16 samples: the ten of the clip and six zeros.
    silence_after.resize(16, 0);
    std::vector<std::int16_t> looped = samples;
    // The first six samples again are frames 0 to 2, the three requested beyond the clip's end.
    looped.insert(looped.end(), samples.begin(), samples.begin() + 6);
    std::vector<Case> const cases {
        { "silence", ClipEnd::Silence, silence_after, 0 },
        { "loop", ClipEnd::Loop, looped, 0 },
        { "stall", ClipEnd::Stall, samples, 0 },
        { "fail", ClipEnd::Fail, samples, 1 },
    };
    // The same clip held in memory and read from its file as it plays.
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "ramp.wav";
    write_i16_wav(wav, samples, 2, 8000);
    for (bool const from_file : { false, true }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(fmt::format("{} from {}", c.name, from_file ? "a file" : "memory"));
            std::unique_ptr<SyntheticHost> host;
            if (from_file) {
                auto opened = SyntheticHost::from_wav(wav, SyntheticOptions { .pacing = Pacing::Manual, .at_end = c.at_end });
                ASSERT_TRUE(opened) << opened.error();
                host = std::move(*opened);
            } else {
                host = manual_host(AudioClip::from_samples(std::span<std::int16_t const>(samples), 2, 8000), c.at_end);
            }
            InputCollector collector;
            auto stream = build_playing(*host, collector);
            // A braced list is evaluated from left to right, so the three requests run in the
            // order written.
            std::vector<std::size_t> const called { host->pump(3), host->pump(3), host->pump(2) };
            // The second request still counts as a callback for these endings, because the clip's
            // last two frames are delivered. The third finds nothing left and makes none.
            bool const ends = c.at_end == ClipEnd::Stall || c.at_end == ClipEnd::Fail;
            EXPECT_EQ(called, (std::vector<std::size_t> { 1, 1, ends ? 0U : 1U }));
            EXPECT_EQ(collector.samples<std::int16_t>(), c.expected);
            EXPECT_EQ(collector.errors().size(), c.errors);
            if (c.errors) {
                EXPECT_EQ(collector.errors()[0], "synthetic clip ended");
            }
        }
    }
}

TEST(SyntheticAudioInput, AFileIsReadAsItPlaysSoItsLengthCostsNothingAtStart)
{
    // A one-second file, and one that declares nearly 4 GiB (a sparse file: its data
    // occupies no disk). Opening either and playing its first second reads the same bytes:
    // the header and the frames delivered, never the rest.
    nuvra::testing::TempDir dir;
    auto const samples = ramp(16000);
    auto const short_wav = dir.path() / "short.wav";
    auto const long_wav = dir.path() / "long.wav";
    write_i16_wav(short_wav, samples, 1, 16000);
    // Near the 32-bit limit but with room for the 36 bytes that the header adds: the RIFF size
    // becomes 0xFFFFFF24 and does not wrap. It is even, as whole 16-bit samples need.
    std::uint32_t const long_bytes = 0xFFFFFF00U;
    write_i16_wav(long_wav, samples, 1, 16000, long_bytes);
    // Extends the file to the length its header declares. The ramp stays at the front, so both
    // files have the same first second and can share one expectation.
    std::filesystem::resize_file(long_wav, 44 + std::uint64_t { long_bytes });

    // Opening the file lies inside the measured span, so a host that loaded or scanned the whole
    // clip up front would be caught as well as one that read too far ahead while playing.
    auto start_and_play_one_second = [](std::filesystem::path const& wav) {
        std::uint64_t const before = bytes_read_by_process();
        auto host = SyntheticHost::from_wav(wav, SyntheticOptions { .pacing = Pacing::Manual });
        EXPECT_TRUE(host) << host.error();
        InputCollector collector;
        auto stream = build_playing(**host, collector);
        // 100 callbacks of 160 frames are 16,000 frames, exactly one second at 16 kHz and the
        // whole of the short file.
        for (int i = 0; i < 100; ++i)
            (*host)->pump(160);
        std::uint64_t const read = bytes_read_by_process() - before;
        EXPECT_EQ(collector.samples<std::int16_t>(), ramp(16000));
        return read;
    };
    start_and_play_one_second(short_wav); // whatever a first start reads once
    std::uint64_t const short_read = start_and_play_one_second(short_wav);
    std::uint64_t const long_read = start_and_play_one_second(long_wav);
    // (Reading /proc/self/io counts too, and its length varies by a few bytes.)
    EXPECT_GE(short_read, samples.size() * 2);
    EXPECT_LT(long_read, short_read + 1024);
    // An absolute limit beside the relative one: a second of audio is 32,000 bytes, so this leaves
    // about as much again for the header and buffering. Without it, reading too much from both
    // files alike would pass.
    EXPECT_LT(long_read, 64U * 1024);
}

TEST(SyntheticAudioInput, LoopingAFileAcrossManyPassesKeepsItsFramesInOrder)
{
    nuvra::testing::TempDir dir;
    auto const samples = ramp(1001 * 2); // 1,001 stereo frames: no callback size divides it
    auto const wav = dir.path() / "loop.wav";
    write_i16_wav(wav, samples, 2, 48000);
    auto host = SyntheticHost::from_wav(wav, SyntheticOptions { .pacing = Pacing::Manual, .at_end = ClipEnd::Loop });
    ASSERT_TRUE(host) << host.error();
    InputCollector collector;
    auto stream = build_playing(**host, collector);
    std::size_t frames = 0;
    // The sizes cover different ways of meeting the clip's end. The first callback stays inside
    // the clip; the second covers frames 480 to 5479 and passes the end five times within one
    // callback; the one of 1,001 frames is exactly a clip long but starts in the middle, at frame
    // 476.
    for (std::size_t size : { 480U, 5000U, 1U, 1001U, 2500U, 480U }) {
        EXPECT_EQ((*host)->pump(size), 1U);
        frames += size;
    }
    auto const got = collector.samples<std::int16_t>();
    ASSERT_EQ(got.size(), frames * 2);
    // Sample i must be sample i modulo 2,002 of the clip. A frame lost or doubled at a seam shifts
    // everything after it, so the first mismatch points to the pass that went wrong.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], samples[i % samples.size()]) << "sample " << i;
    EXPECT_TRUE(collector.errors().empty());
}

TEST(SyntheticAudioInput, AFileThatShrinksWhilePlayingEndsItsStreamWithTheReadError)
{
    nuvra::testing::TempDir dir;
    auto const samples = ramp(800);
    auto const wav = dir.path() / "shrinking.wav";
    write_i16_wav(wav, samples, 1, 8000);
    auto host = SyntheticHost::from_wav(wav, SyntheticOptions { .pacing = Pacing::Manual });
    ASSERT_TRUE(host) << host.error();
    InputCollector collector;
    auto stream = build_playing(**host, collector);
    EXPECT_EQ((*host)->pump(100), 1U);
    // Leaves 200 of the 800 frames. The stream has played 100, so its next request for 200 needs
    // frames 100 to 299, of which the last 100 are gone.
    std::filesystem::resize_file(wav, 44 + 200 * 2);
    // A request that cannot be read in full delivers nothing, not even the 100 frames still in the
    // file, which is why the collector ends with 100 samples. The second request shows that the
    // stream stays ended and does not report the error again.
    EXPECT_EQ((*host)->pump(200), 0U);
    EXPECT_EQ((*host)->pump(200), 0U);
    EXPECT_EQ(collector.samples<std::int16_t>().size(), 100U);
    EXPECT_EQ(collector.errors(), std::vector<std::string> { fmt::format("cannot read {}: the file became shorter", wav.string()) });
}

TEST(SyntheticAudioInput, DeliversEachStreamableFormatWithItsOwnSilence)
{
    // Two of these values lie outside -1 to 1 and must arrive unchanged, so the host may not clamp
    // or rescale float samples.
    std::vector<float> const f32 { 0.5F, -2.0F, 1.5F };
    std::vector<std::uint16_t> const u16 { 0, 32768, 65535 };
    std::vector<std::int16_t> const i16 { -32768, 0, 32767 };

    // Clips here are mono, so a frame is one sample. silence_sample is the byte pattern expected
    // for every sample after the clip.
    auto check = [](AudioClip clip, std::size_t sample_bytes, std::vector<std::byte> silence_sample) {
        // Copied first, because the clip is moved into the host on the next line.
        auto const clip_bytes = clip.data;
        auto host = manual_host(std::move(clip));
        InputCollector collector;
        auto stream = build_playing(*host, collector);
        EXPECT_EQ(host->pump(20000), 1U); // more than a device host would ever deliver
        auto const got = collector.bytes();
        ASSERT_EQ(got.size(), 20000 * sample_bytes);
        EXPECT_TRUE(std::equal(clip_bytes.begin(), clip_bytes.end(), got.begin()));
        for (std::size_t i = clip_bytes.size(); i < got.size(); i += sample_bytes)
            ASSERT_TRUE(std::equal(silence_sample.begin(), silence_sample.end(), got.begin() + static_cast<std::ptrdiff_t>(i))) << i;
        EXPECT_EQ(collector.callback_samples(), std::vector<std::size_t> { 20000 });
    };
    check(AudioClip::from_samples(std::span<float const>(f32), 1, 16000), 4, { std::byte { 0 }, std::byte { 0 }, std::byte { 0 }, std::byte { 0 } });
    // Unsigned samples are silent at their midpoint, 32768 or 0x8000, whose low byte comes first
    // in memory. Filling with zero bytes would give the lowest possible level instead.
    check(AudioClip::from_samples(std::span<std::uint16_t const>(u16), 1, 16000), 2, { std::byte { 0x00 }, std::byte { 0x80 } });
    check(AudioClip::from_samples(std::span<std::int16_t const>(i16), 1, 16000), 2, { std::byte { 0 }, std::byte { 0 } });
}

TEST(SyntheticAudioInput, RealTimePacingNeverRunsAheadOfTheClock)
{
    struct Case {
        double speed;
        std::size_t frames; // 48 kHz mono
    };
    // At normal speed the last of 10 callbacks is due after 4,320 / 48,000 = 90 ms. At eightfold
    // speed the last of 40 is due after 18,720 / 384,000 = 48.75 ms.
    for (auto const& c : { Case { 1.0, 4800 }, Case { 8.0, 19200 } }) {
        SCOPED_TRACE(c.speed);
        auto const samples = ramp(c.frames);
        std::vector<SyntheticDevice> devices;
        devices.push_back(device("mic", AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 48000)));
        SyntheticHost host(std::move(devices), SyntheticOptions { .pacing = Pacing::RealTime, .speed = c.speed, .frames_per_callback = 480, .at_end = ClipEnd::Stall });
        InputCollector collector;
        // Taken before the stream exists, so the measured time can only be longer than the playing
        // time. A slow start therefore cannot break the lower bound.
        auto const start = std::chrono::steady_clock::now();
        auto stream = build_playing(host, collector);
        ASSERT_TRUE(collector.wait_for_bytes(c.frames * 2));
        auto const elapsed = std::chrono::steady_clock::now() - start;
        // The last callback is due (frames - 480) / (48,000 × speed) seconds after the first.
        auto const due = std::chrono::duration<double>(static_cast<double>(c.frames - 480) / (48000.0 * c.speed));
        EXPECT_GE(elapsed, due);
        // The lower bound is the real check. The upper one is wide so that a busy machine does not
        // fail it, yet a stream that ignores its speed for long would.
        EXPECT_LT(elapsed, due + 5s);
        EXPECT_EQ(collector.samples<std::int16_t>(), samples);
    }
}

TEST(SyntheticAudioInput, DestroyingAStreamStopsItsCallbacksAtOnce)
{
    auto const samples = ramp(4800);
    for (auto pacing : { Pacing::RealTime, Pacing::Unpaced }) {
        std::vector<SyntheticDevice> devices;
        devices.push_back(device("mic", AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 48000)));
        // Looping keeps the clip from running out, so when callbacks cease it is because the
        // stream was destroyed.
        SyntheticHost host(std::move(devices), SyntheticOptions { .pacing = pacing, .at_end = ClipEnd::Loop });
        InputCollector collector;
        auto stream = build_playing(host, collector);
        // 960 bytes are 480 samples. Waiting for them makes sure that delivery is under way before
        // the stream is destroyed.
        ASSERT_TRUE(collector.wait_for_bytes(960));
        EXPECT_EQ(host.playing_streams(), 1U);
        stream.reset();
        // Read directly after the destruction: a callback arriving later would raise the count
        // during the pause below.
        auto const after_destruction = collector.callbacks();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(collector.callbacks(), after_destruction);
        EXPECT_EQ(host.live_streams(), 0U);
    }
}

TEST(SyntheticAudioInput, AStreamDeliversNothingBeforePlay)
{
    auto const samples = ramp(100);
    auto host = manual_host(AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000));
    InputCollector collector;
    auto device = host->default_input_device();
    auto stream = device->build_input_stream(*device->default_input_config(), collector.data_callback(), collector.error_callback());
    ASSERT_TRUE(stream);
    // A stream that was built but not played counts as live and not as playing, and pump() passes
    // it over.
    EXPECT_EQ(host->pump(10), 0U);
    EXPECT_EQ(host->live_streams(), 1U);
    EXPECT_EQ(host->playing_streams(), 0U);
    EXPECT_TRUE((*stream)->play());
    EXPECT_EQ(host->pump(10), 1U);
    EXPECT_EQ(collector.callbacks(), 1U);
}

// Each device fails at one operation only, so the text that comes back shows which fault was
// reported. The faulty devices are still listed, in the order given, and the indexes below depend
// on that.
TEST(SyntheticAudioInput, ReportsInjectedDeviceFailures)
{
    auto const samples = ramp(8);
    auto const clip = AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000);
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("no-id", clip, { .id = "id unreadable" }));
    devices.push_back(device("no-config", clip, { .default_config = "config unreadable" }));
    devices.push_back(device("no-ranges", clip, { .supported_configs = "ranges unreadable" }));
    devices.push_back(device("no-build", clip, { .build = "build refused" }));
    devices.push_back(device("no-play", clip, { .play = "play refused" }));
    SyntheticHost host(std::move(devices), { .pacing = Pacing::Manual });

    auto listed = host.input_devices();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 5U);
    auto& d = *listed;
    EXPECT_EQ(d[0]->id().error(), "id unreadable");
    EXPECT_EQ(d[1]->default_input_config().error(), "config unreadable");
    EXPECT_EQ(d[2]->supported_input_configs().error(), "ranges unreadable");
    auto const config = clip.config;
    EXPECT_EQ(d[3]->build_input_stream(config, {}, {}).error(), "build refused");
    // Empty callbacks are enough here, since this stream never starts and the test never pumps.
    auto playing = d[4]->build_input_stream(config, {}, {});
    ASSERT_TRUE(playing);
    EXPECT_EQ((*playing)->play().error(), "play refused");

    host.set_listing_error("server gone");
    EXPECT_EQ(host.input_devices().error(), "server gone");
    // Clearing the error brings the listing back, so a test can let a server fail and recover.
    host.set_listing_error(std::nullopt);
    EXPECT_TRUE(host.input_devices());
}

TEST(SyntheticAudioInput, RefusesStreamsItCannotDeliver)
{
    std::vector<std::byte> const u8_data(16, std::byte { 0x80 });
    auto const samples = ramp(8);
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("i16", AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000)));
    // Built directly from bytes with its own configuration. Describing such a clip is allowed, and
    // the device reports U8 as its default; the refusal comes when a stream is built.
    devices.push_back(device("u8", AudioClip { .config = { 1, 8000, SampleFormat::U8 }, .data = u8_data }));
    SyntheticHost host(std::move(devices), { .pacing = Pacing::Manual });
    auto listed = host.input_devices();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]->build_input_stream({ 2, 8000, SampleFormat::I16 }, {}, {}).error(), "synthetic device i16 plays only 8000 Hz, 1 channel(s), i16");
    EXPECT_EQ((*listed)[1]->default_input_config(), (StreamConfig { 1, 8000, SampleFormat::U8 }));
    // The request matches the device's configuration exactly, so the sample format is the only
    // reason left to refuse it. The i16 device above is refused for its channel count: nothing is
    // converted.
    EXPECT_EQ((*listed)[1]->build_input_stream({ 1, 8000, SampleFormat::U8 }, {}, {}).error(), "sample format u8 cannot be streamed");
}

TEST(SyntheticAudioInput, UnplugFailsItsStreamsOnceAndHidesTheDevice)
{
    auto const samples = ramp(8);
    auto const clip = AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000);
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("usb", clip));
    devices.push_back(device("builtin", clip));
    SyntheticHost host(std::move(devices), { .pacing = Pacing::Manual });
    InputCollector collector;
    // No default is named, so the first device, "usb", is the one that plays and is then
    // unplugged.
    auto stream = build_playing(host, collector);
    host.pump(2);

    host.unplug("usb");
    // The stream has already failed, so this second failure must not reach the collector or
    // replace the first error, which play() goes on returning.
    host.fail_streams("again");
    host.pump(2);
    EXPECT_EQ(collector.errors(), std::vector<std::string> { "synthetic device usb was unplugged" });
    EXPECT_EQ(collector.callbacks(), 1U);
    EXPECT_EQ(stream->play().error(), "synthetic device usb was unplugged");
    // The default does not pass to "builtin", although that device can still be found by its id.
    EXPECT_FALSE(host.default_input_device());
    EXPECT_FALSE(host.find(DeviceId("synthetic", "usb")));
    auto other = host.find(DeviceId("synthetic", "builtin"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name(), "Device builtin");
}

TEST(SyntheticAudioInput, DefaultDeviceCanBeAbsent)
{
    auto const samples = ramp(8);
    std::vector<SyntheticDevice> devices;
    devices.push_back(device("a", AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000)));
    devices.push_back(device("b", AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 8000)));
    // The third argument is the index of the default device, counted from 0, and nullopt means
    // there is none. Having no devices is not an error: the listing succeeds and is empty.
    SyntheticHost second(std::move(devices), {}, 1);
    EXPECT_EQ(second.default_input_device()->id(), "synthetic:b");
    SyntheticHost none({}, {}, std::nullopt);
    EXPECT_FALSE(none.default_input_device());
    auto listed = none.input_devices();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST(DeviceId, ParsesOnlyItsOwnHostsIds)
{
    SyntheticHost host({}, {});
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::string error;
    };
    // 106 characters, to show that error texts quote only the first 64 and then an ellipsis.
    std::string const long_text = "pulse:" + std::string(100, 'x');
    // Only the first colon separates host and name, so "a:b" is a valid device name. An empty
    // name, a missing prefix and another host's prefix are refused with the same wording.
    std::vector<Case> const cases {
        { "synthetic:mic", "mic", "" },
        { "synthetic:a:b", "a:b", "" },
        { "synthetic:", std::nullopt, "expected `synthetic:<device name>`, got `synthetic:`" },
        { "mic", std::nullopt, "expected `synthetic:<device name>`, got `mic`" },
        { "pulse:mic", std::nullopt, "expected `synthetic:<device name>`, got `pulse:mic`" },
        { long_text, std::nullopt, fmt::format("expected `synthetic:<device name>`, got `{}…`", long_text.substr(0, 64)) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = host.parse_device_id(c.text);
        if (c.name) {
            ASSERT_TRUE(id);
            EXPECT_EQ(id->native_name(), *c.name);
            EXPECT_EQ(id->text(), c.text);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error(), c.error);
        }
    }
}

TEST(SyntheticAudioInput, PacingSettingTexts)
{
    EXPECT_EQ(synthetic_options_from_text("")->pacing, Pacing::RealTime);
    EXPECT_EQ(synthetic_options_from_text("realtime")->speed, 1.0);
    EXPECT_EQ(synthetic_options_from_text("unpaced")->pacing, Pacing::Unpaced);
    EXPECT_EQ(synthetic_options_from_text("manual")->pacing, Pacing::Manual);
    EXPECT_EQ(synthetic_options_from_text("4x")->speed, 4.0);
    EXPECT_EQ(synthetic_options_from_text("0.5x")->speed, 0.5);
    // A factor needs both a positive number and the trailing x: "0x" and "-2x" fail on the number,
    // "4" on the missing x.
    for (auto bad : { "x", "0x", "-2x", "fast", "4" })
        EXPECT_FALSE(synthetic_options_from_text(bad)) << bad;
    EXPECT_EQ(clip_end_from_text(""), ClipEnd::Silence);
    EXPECT_EQ(clip_end_from_text("silence"), ClipEnd::Silence);
    EXPECT_EQ(clip_end_from_text("loop"), ClipEnd::Loop);
    EXPECT_EQ(clip_end_from_text("stall"), ClipEnd::Stall);
    EXPECT_EQ(clip_end_from_text("fail"), ClipEnd::Fail);
    EXPECT_EQ(clip_end_from_text("repeat").error(), "unknown clip end `repeat` (expected silence, loop, stall or fail)");
}

TEST(DefaultHost, FollowsTheAudioInputSetting)
{
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "known.wav";
    ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 -e signed {} synth 0.1 sine 300 2>/dev/null", wav.string()).c_str()), 0);

    {
        nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", ("synthetic:" + wav.string()).c_str());
        nuvra::testing::ScopedEnv pacing("NUVRA_AUDIO_INPUT_PACING", "manual");
        auto host = default_host();
        EXPECT_EQ(host->name(), "synthetic");
        auto device = host->default_input_device();
        ASSERT_TRUE(device);
        // The id carries the file's name without its directory.
        EXPECT_EQ(device->id(), "synthetic:known.wav");
        EXPECT_EQ(device->default_input_config(), (StreamConfig { 1, 16000, SampleFormat::I16 }));
    }
    {
        // 0.1 s of tone, looped: the second pass repeats the first frame for frame.
        nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", ("synthetic:" + wav.string()).c_str());
        nuvra::testing::ScopedEnv pacing("NUVRA_AUDIO_INPUT_PACING", "unpaced");
        nuvra::testing::ScopedEnv at_end("NUVRA_AUDIO_INPUT_AT_END", "loop");
        auto host = default_host();
        InputCollector collector;
        auto stream = build_playing(*host, collector);
        // 0.1 s at 16 kHz is 1,600 samples, so this waits for three full passes of two bytes per
        // sample.
        ASSERT_TRUE(collector.wait_for_bytes(3 * 1600 * 2));
        // An unpaced loop never ends by itself, so the stream is stopped before its samples are
        // taken.
        stream.reset();
        auto const got = collector.samples<std::int16_t>();
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1600, got.begin() + 1600));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1600, got.begin() + 3200));
        // Unbroken silence would also pass the two comparisons above; this shows that the tone
        // itself arrived.
        EXPECT_TRUE(std::ranges::any_of(got, [](std::int16_t v) { return v != 0; }));
    }
    struct Case {
        std::string input;
        char const* pacing;
        std::string error;
        // Stands last with a default, so that cases may leave it out. Empty text counts as silence
        // here, and as real time for the pacing.
        char const* at_end { "" };
    };
    std::vector<Case> const cases {
        { "synthetic:" + (dir.path() / "missing.wav").string(), "", fmt::format("synthetic input: cannot open {}", (dir.path() / "missing.wav").string()) },
        { "synthetic:" + wav.string(), "fast", "NUVRA_AUDIO_INPUT_PACING: unknown pacing `fast` (expected realtime, unpaced, manual or a factor such as 4x)" },
        { "synthetic:" + wav.string(), "", "NUVRA_AUDIO_INPUT_AT_END: unknown clip end `again` (expected silence, loop, stall or fail)", "again" },
        { "alsa", "", "NUVRA_AUDIO_INPUT: unknown audio input `alsa`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", c.input.c_str());
        nuvra::testing::ScopedEnv pacing("NUVRA_AUDIO_INPUT_PACING", c.pacing);
        nuvra::testing::ScopedEnv at_end("NUVRA_AUDIO_INPUT_AT_END", c.at_end);
        auto host = default_host();
        // default_host() returns a host even when a setting is wrong. The error appears when
        // devices are listed, prefixed with what it concerns, and there is no default device.
        EXPECT_EQ(host->input_devices().error(), c.error);
        EXPECT_FALSE(host->default_input_device());
    }
    nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", "pulse");
    // Only the name is asked for, so this check opens no device and lists none.
    EXPECT_EQ(default_host()->name(), "pulse");
}

}
}
