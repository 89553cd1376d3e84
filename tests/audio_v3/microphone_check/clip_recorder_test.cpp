/*
 * Each fixture test builds a synthetic microphone with use(), starts a clip through the public
 * commands, pushes frames with pump() and checks the WAV bytes that stop returns. Pacing is
 * manual, so no audio moves until the test pumps, and the number of recorded samples is known
 * exactly. The sample path they pin down is mix to mono, clamp to -1..1, scale by 32767 and
 * truncate toward zero. Beyond that they cover the level meter, the sixty-second limit, refused
 * starts, stream errors and a poisoned lock.
 */
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "audio_v3/microphone_check/clip_wav.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace nuvra::audio_v3::microphone_check {
namespace {

using platform::AudioClip;
using platform::Pacing;
using platform::SampleFormat;
using platform::SyntheticHost;

template<typename T>
AudioClip clip_of(std::vector<T> const& samples, std::uint16_t channels, std::uint32_t rate)
{
    return AudioClip::from_samples<T>(std::span<T const>(samples), channels, rate);
}

// Reads little-endian. The top byte is widened to unsigned before the shift, because a byte of
// 0x80 or more moved up by 24 would not fit in int. Nothing checks the range, so the caller must
// know that at + 3 is inside the buffer.
std::uint32_t u32_at(host::Bytes const& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24; }
std::uint16_t u16_at(host::Bytes const& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
// The index counts samples, not bytes, and starts after the header. The last cast brings the sign
// back: bytes FF FF read as 65535 and become -1.
std::int16_t sample_at(host::Bytes const& b, std::size_t index) { return static_cast<std::int16_t>(u16_at(b, kClipWavHeaderBytes + 2 * index)); }

// Takes the number of mono samples, two bytes each. A failed size check leaves this helper but not
// the calling test, which then goes on.
void expect_header(host::Bytes const& wav, std::uint32_t rate, std::uint32_t samples)
{
    ASSERT_GE(wav.size(), kClipWavHeaderBytes);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36. Three samples
    // give 42.
    EXPECT_EQ(u32_at(wav, 4), samples * 2 + 36);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16U);
    EXPECT_EQ(u16_at(wav, 20), 1U);
    // One channel in the file whatever the source has, because the clip is stored after the mono
    // mix. The byte rate and block size below follow from that.
    EXPECT_EQ(u16_at(wav, 22), 1U);
    EXPECT_EQ(u32_at(wav, 24), rate);
    EXPECT_EQ(u32_at(wav, 28), rate * 2);
    EXPECT_EQ(u16_at(wav, 32), 2U);
    EXPECT_EQ(u16_at(wav, 34), 16U);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), samples * 2);
    EXPECT_EQ(wav.size(), kClipWavHeaderBytes + samples * 2);
}

// Holds one host and one manager per test. The host is kept here as well, so a test can pump it,
// fail its streams and count the live ones behind the manager's back.
class ClipRecorder : public ::testing::Test {
protected:
    // May be called again within a test to start over with another device. The default index of 0
    // marks the one device as default, and nullopt leaves the host without a default.
    void use(AudioClip clip, platform::SyntheticDeviceFaults faults = {}, std::optional<std::size_t> default_index = 0)
    {
        std::vector<platform::SyntheticDevice> devices;
        devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = std::move(clip), .faults = std::move(faults) });
        host = std::make_shared<SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = Pacing::Manual }, default_index);
        // The lambda holds its own reference to the host. When use() is called again, the old
        // manager's host therefore stays alive until that manager is replaced on this line.
        manager = std::make_unique<V3ClipRecorderManager>(ClipRecorderOptions { .host = [h = host] { return std::shared_ptr<platform::AudioHost>(h); } });
    }
    // Pumps `frames` in callbacks of at most 4,096 frames.
    void pump(std::size_t frames)
    {
        // A request for 10,000 frames becomes callbacks of 4096, 4096 and 1808. This matters to
        // the level tests, which depend on what the last callback held.
        while (frames > 0) {
            std::size_t const n = std::min<std::size_t>(frames, 4096);
            ASSERT_EQ(host->pump(n), 1U);
            frames -= n;
        }
    }

    std::shared_ptr<SyntheticHost> host;
    std::unique_ptr<V3ClipRecorderManager> manager;
};

TEST_F(ClipRecorder, TheWavHoldsEverySixteenBitSampleScaledBy32767Over32768)
{
    // x / 32768 × 32767 truncated toward zero is x - 1 above zero and x + 1 below it.
    std::vector<std::int16_t> source;
    for (int x = -32768; x <= 32767; x += 7)
        source.push_back(static_cast<std::int16_t>(x));
    // Steps of 7 from -32768 reach 32766 and pass over zero, so zero and the positive maximum are
    // added by hand.
    source.push_back(0);
    source.push_back(32767);
    use(clip_of(source, 1, 8000));
    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load()) << "the clip recorder takes no lease";
    pump(source.size());
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav) << wav.error();
    expect_header(*wav, 8000, static_cast<std::uint32_t>(source.size()));
    for (std::size_t i = 0; i < source.size(); ++i) {
        int const x = source[i];
        // For example, 100 scales to 99.997 and is cut to 99, while -100 becomes -99. The lowest
        // input comes out as exactly -32767, so -32768 never appears in a clip.
        int const expected = x == -32768 ? -32767 : x > 0 ? x - 1
            : x < 0                                       ? x + 1
                                                          : 0;
        ASSERT_EQ(sample_at(*wav, i), expected) << "sample " << i << " from " << x;
    }
    EXPECT_EQ(host->live_streams(), 0U);
}

TEST_F(ClipRecorder, FloatAndStereoInputIsMixedClampedAndTruncated)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // Six stereo frames. The pairs of 1.5 and -1.5 are clamped to full scale, 0.5 with 0.5 gives
    // 16383.5 and is cut to 16383, and 0.25 with -0.25 cancels to 0. NaN must come out as 0, and
    // 1.0 beside 0.0 averages to 0.5, again 16383.
    std::vector<float> const source { 1.5f, 1.5f, -1.5f, -1.5f, 0.5f, 0.5f, 0.25f, -0.25f, nan, 0.0f, 1.0f, 0.0f };
    use(clip_of(source, 2, 44100));
    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, "synthetic:mic"));
    pump(6);
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav);
    expect_header(*wav, 44100, 6);
    std::vector<std::int16_t> got;
    for (std::size_t i = 0; i < 6; ++i)
        got.push_back(sample_at(*wav, i));
    EXPECT_EQ(got, (std::vector<std::int16_t> { 32767, -32767, 16383, 0, 0, 16383 }));
}

TEST_F(ClipRecorder, SixtySecondsAtFortyEightKilohertzStereoAndNoMore)
{
    // A tenth of a second of sound: 4800 frames of two equal channels. The value 1000 is stored as
    // 999, and sample 4800 is the first one of the silence after it.
    std::vector<std::int16_t> const source(2 * 4800, 1000);
    use(clip_of(source, 2, 48000)); // then silence
    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    // One second more than fits: 2,928,000 frames go in and 2,880,000 samples must come out. The
    // surplus is dropped at the end, which the checks on the first samples confirm.
    pump(48000 * 61);
    auto level = audio_v3_clip_recorder_level(*manager);
    ASSERT_TRUE(level);
    EXPECT_TRUE(level->active) << "the recording goes on past its room";
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav);
    expect_header(*wav, 48000, 48000 * 60);
    EXPECT_EQ(u32_at(*wav, 28), 96000U);
    EXPECT_EQ(sample_at(*wav, 0), 999);
    EXPECT_EQ(sample_at(*wav, 4799), 999);
    EXPECT_EQ(sample_at(*wav, 4800), 0);
}

TEST_F(ClipRecorder, LevelIsTheRmsOfTheLastCallbackBeforeTheMonoMix)
{
    // The first two frames are in antiphase, so their mix is silent while their RMS over all four
    // values is 0.5. The third frame alone gives 0.25; a level averaged over the whole clip would
    // be about 0.43.
    std::vector<float> const source { 0.5f, -0.5f, 0.5f, -0.5f, 0.25f, 0.25f };
    use(clip_of(source, 2, 16000));
    EXPECT_EQ(to_json(*audio_v3_clip_recorder_start(*manager, std::nullopt)).dump(), R"({"active":true,"level":0.0})");
    pump(2);
    EXPECT_EQ(to_json(*audio_v3_clip_recorder_level(*manager)).dump(), R"({"active":true,"level":0.5})") << "anti-phase mixes to silence";
    pump(1);
    EXPECT_EQ(to_json(*audio_v3_clip_recorder_level(*manager)).dump(), R"({"active":true,"level":0.25})");
    auto second = audio_v3_clip_recorder_start(*manager, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(to_json(*second).dump(), R"({"active":true,"level":0.25})") << "a second start reports the running clip";
    // Naming another device while a clip runs is an error and not a switch, and the running stream
    // must survive the refused call.
    EXPECT_EQ(audio_v3_clip_recorder_start(*manager, std::string("synthetic:other")).error(),
        "A clip recording is already running on another input device; stop or discard it first.");
    EXPECT_EQ(host->live_streams(), 1U);
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav);
    // All three frames are still there, so neither of the extra starts reset the clip.
    expect_header(*wav, 16000, 3);
    EXPECT_EQ(to_json(*audio_v3_clip_recorder_level(*manager)).dump(), R"({"active":false,"level":0.0})");
}

TEST_F(ClipRecorder, StopDiscardAndEmptyClips)
{
    use(clip_of(std::vector<std::int16_t>(100), 1, 22050));
    EXPECT_EQ(audio_v3_clip_recorder_stop(*manager), std::unexpected(std::string("No clip recording is active.")));
    // Discarding with nothing recorded succeeds, unlike stop, so a caller may discard without
    // first asking whether a clip is running.
    EXPECT_TRUE(audio_v3_clip_recorder_discard(*manager));

    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    // Nothing was pumped between start and stop. The result is still a valid WAV, just the 44-byte
    // header with a data size of 0, and not an error.
    auto empty = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(empty);
    expect_header(*empty, 22050, 0);
    EXPECT_EQ(empty->size(), 44U);
    // The earlier stop used up the clip, so a second one finds nothing to return.
    EXPECT_EQ(audio_v3_clip_recorder_stop(*manager), std::unexpected(std::string("No clip recording is active.")));

    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    pump(10);
    EXPECT_TRUE(audio_v3_clip_recorder_discard(*manager));
    EXPECT_EQ(host->live_streams(), 0U);
    EXPECT_FALSE(audio_v3_clip_recorder_level(*manager)->active);
    EXPECT_EQ(audio_v3_clip_recorder_stop(*manager), std::unexpected(std::string("No clip recording is active.")));
}

TEST_F(ClipRecorder, AStreamErrorIsLoggedAndTheClipKeepsWhatItHas)
{
    use(clip_of(std::vector<std::int16_t>(100, 100), 1, 8000));
    // Must exist before the stream fails, or the warning would be logged unseen.
    nuvra::testing::LogCapture logs;
    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    pump(40);
    // Comes after 40 of the clip's 100 frames. The failure does not end the recording: it stays
    // active until stop, which returns those 40 samples.
    host->fail_streams("device gone");
    EXPECT_TRUE(audio_v3_clip_recorder_level(*manager)->active);
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav);
    expect_header(*wav, 8000, 40);
    auto const warnings = logs.messages(spdlog::level::warn);
    EXPECT_NE(std::ranges::find(warnings, "audio_v3 clip recorder stream error: device gone"), warnings.end());
}

// One start that must fail: the device to set up, the id to ask for, and the beginning of the
// expected message. The message is matched as a prefix, so the tail of the stale-id error is left
// open.
struct Refusal {
    std::string name;
    AudioClip clip;
    platform::SyntheticDeviceFaults faults;
    std::optional<std::size_t> default_index;
    std::optional<std::string> device_id;
    std::string error;
};

TEST_F(ClipRecorder, StartRefusesWhatCannotMakeAPlayableClip)
{
    // Builds a new clip for each case that asks for one, since the loop below moves the clips
    // away.
    auto const ok = [] { return clip_of(std::vector<std::int16_t>(10), 1, 8000); };
    std::vector<Refusal> cases;
    cases.push_back({ "no default device", ok(), {}, std::nullopt, std::nullopt, "No default input device is available." });
    cases.push_back({ "unplugged device", ok(), {}, 0, "synthetic:other", "Selected input device is unavailable." });
    cases.push_back({ "foreign id", ok(), {}, 0, "pulse:alsa_input", "Selected input device id is invalid or stale: " });
    cases.push_back({ "config fails", ok(), { .default_config = "busy" }, 0, std::nullopt, "Failed to read input config: busy" });
    cases.push_back({ "zero channels", clip_of(std::vector<std::int16_t>(10), 0, 8000), {}, 0, std::nullopt, "Input device reports zero channels." });
    cases.push_back({ "zero hertz", clip_of(std::vector<std::int16_t>(10), 1, 0), {}, 0, std::nullopt, "Input device reports a zero sample rate." });
    // Built by hand, since 24-bit samples have no integer type of their own to pass to clip_of.
    // Thirty bytes are ten mono samples of three bytes.
    cases.push_back({ "24-bit", AudioClip { .config = { 1, 8000, SampleFormat::I24 }, .data = std::vector<std::byte>(30) }, {}, 0, std::nullopt, "Unsupported sample format: i24" });
    cases.push_back({ "build fails", ok(), { .build = "no" }, 0, std::nullopt, "Failed to build input stream: no" });
    cases.push_back({ "play fails", ok(), { .play = "no" }, 0, std::nullopt, "Failed to start input stream: no" });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(std::move(c.clip), std::move(c.faults), c.default_index);
        auto started = audio_v3_clip_recorder_start(*manager, c.device_id);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
        // Matters most for the "play fails" case, where the stream has already been built when the
        // start fails and must be released again.
        EXPECT_EQ(host->live_streams(), 0U);
        EXPECT_FALSE(audio_v3_clip_recorder_level(*manager)->active);
    }
}

TEST_F(ClipRecorder, APoisonedLockFailsEveryCommand)
{
    use(clip_of(std::vector<std::int16_t>(10), 1, 8000));
    // One call is enough to fail all four commands, as they share this slot. Even discard reports
    // the error, although it succeeds when idle.
    manager->slot().poison();
    std::string const poisoned = "Clip recorder lock poisoned.";
    EXPECT_EQ(audio_v3_clip_recorder_start(*manager, std::nullopt).error(), poisoned);
    EXPECT_EQ(audio_v3_clip_recorder_level(*manager).error(), poisoned);
    EXPECT_EQ(audio_v3_clip_recorder_stop(*manager).error(), poisoned);
    EXPECT_EQ(audio_v3_clip_recorder_discard(*manager).error(), poisoned);
}

TEST(ClipWav, SizesSaturateInsteadOfWrapping)
{
    // Only the arithmetic matters here: a header for 2^31 samples without the samples.
    auto const wav = clip_wav_bytes({}, 4'000'000'000U);
    // Bytes 28 to 31 hold the byte rate, here twice the rate of 4,000,000,000. That exceeds 32
    // bits: wrapping would leave 3,705,032,704, while saturating gives the largest value.
    EXPECT_EQ(wav[28] | wav[29] << 8 | wav[30] << 16 | static_cast<std::uint32_t>(wav[31]) << 24, 0xFFFFFFFFU);
}

TEST_F(ClipRecorder, SoxReadsTheClipWithItsRateAndDuration)
{
    // Two seconds at 22050 Hz, which soxi must report below as 44100 samples and 2.000000 seconds.
    std::vector<std::int16_t> source(22050 * 2);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.05));
    use(clip_of(source, 1, 22050));
    ASSERT_TRUE(audio_v3_clip_recorder_start(*manager, std::nullopt));
    pump(source.size());
    auto wav = audio_v3_clip_recorder_stop(*manager);
    ASSERT_TRUE(wav);
    nuvra::testing::TempDir dir;
    auto const path = dir.path() / "clip.wav";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // soxi opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    auto const soxi = [&](char const* flag) {
        std::string out;
        // Error output is folded into the result, so a missing or failing soxi shows its message
        // in the failed comparison. If the pipe cannot be opened, the text stays empty and the
        // comparison fails too.
        FILE* pipe = popen(fmt::format("soxi {} {} 2>&1", flag, path.string()).c_str(), "r");
        char buffer[256];
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        if (pipe)
            pclose(pipe);
        return out;
    };
    EXPECT_EQ(soxi("-r"), "22050\n");
    EXPECT_EQ(soxi("-c"), "1\n");
    EXPECT_EQ(soxi("-b"), "16\n");
    EXPECT_EQ(soxi("-s"), "44100\n");
    EXPECT_EQ(soxi("-D"), "2.000000\n");
}

}
}
