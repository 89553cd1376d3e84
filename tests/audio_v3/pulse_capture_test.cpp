// Dictation and the clip recorder on the real libpulse host, against a private PulseAudio
// daemon with virtual microphones fed from FIFOs. Skipped where pulseaudio is missing.

#include "audio_v3/dictation/commands.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "dictation/dictation_test_support.hpp"
#include "platform/pulse_daemon_suite.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace nuvra::audio_v3 {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;

// Each test gets a virtual microphone of its own on the suite's daemon, mono s16le at 22050 Hz,
// and writes samples into its FIFO. Matching that format in the test data is what allows a
// sample-by-sample comparison.
class PulseCapture : public platform::testing::PulseDaemonSuite<PulseCapture> {
protected:
    void SetUp() override
    {
        require_daemon("capture over libpulse");
        // A skip or fatal failure inside require_daemon returns from that helper alone, so SetUp
        // has to stop by itself before it touches the daemon.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The counter is static and grows with each test, so a new source does not reuse the name
        // of an earlier one.
        auto source = s_daemon->add_pipe_source(fmt::format("dictmic{}", ++s_sources), "s16le", 22050, 1);
        ASSERT_TRUE(source);
        mic = *source;
    }
    void TearDown() override
    {
        // A negative module number means there is nothing left to unload, which is how a test that
        // removed its own microphone keeps this from doing it twice.
        if (s_daemon && mic.module >= 0)
            s_daemon->unload(mic);
    }

    // Gives magnitudes from 1 to 30000, so no sample is zero and the block stands out from
    // silence. The first four are -1, 7920, 15839 and -23758. Magnitudes do not repeat within
    // 30,000 samples, so a shifted or reordered block cannot match.
    static std::vector<std::int16_t> speech_like(std::size_t count)
    {
        std::vector<std::int16_t> samples(count);
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = static_cast<std::int16_t>(1 + (i * 7919) % 30000) * ((i % 3 == 0) ? -1 : 1);
        return samples;
    }
    // The daemon helper counts bytes; halving gives samples, to compare with the vector's size.
    std::size_t feed(std::vector<std::int16_t> const& samples) const { return PulseDaemon::feed(mic.fifo, std::as_bytes(std::span(samples))) / 2; }

    PulseDaemon::Source mic;
    static inline int s_sources = 0;
};

TEST_F(PulseCapture, DictationForwardsTheMicrophoneSampleForSampleAndReportsItsUnplugging)
{
    dictation::DictationCaptureManager manager; // the platform's default host: libpulse
    dictation::testing::Page page;
    ASSERT_TRUE(dictation::dictation_start(manager, "pulse", "pulse:" + mic.name, page.channel()));
    auto const fed = speech_like(11025);
    ASSERT_EQ(feed(fed), fed.size());

    std::vector<std::int16_t> got;
    auto const collect = [&] {
        // The log is read from its beginning on every call, so samples kept from the previous
        // round would appear twice.
        got.clear();
        for (auto const& m : page.log(1).of_type("pcm")) {
            EXPECT_EQ(m["sampleRate"], 22050);
            // The page receives samples as fractions of 32768. Multiplying back and rounding
            // restores the original integer.
            for (auto const& v : m["samples"])
                got.push_back(static_cast<std::int16_t>(std::lround(v.get<double>() * 32768.0)));
        }
        // Looks for the block as one unbroken run, because the stream may carry other samples
        // before or after it.
        return std::search(got.begin(), got.end(), fed.begin(), fed.end()) != got.end();
    };
    auto const until = std::chrono::steady_clock::now() + 5s;
    while (!collect() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(collect()) << "the fed block never arrived whole and in order";

    ASSERT_TRUE(s_daemon->unload(mic));
    // Set right after the unload, so that TearDown leaves the vanished source alone even if a
    // later check ends the test.
    mic.module = -1;
    ASSERT_TRUE(page.wait_ended(1, 5s));
    auto const log = page.log(1);
    ASSERT_GE(log.messages.size(), 2U);
    // The order is part of the contract: the error comes next to last and "stopped" closes the
    // log, with the capture lease free again afterwards.
    EXPECT_EQ(log.messages[log.messages.size() - 2], support::json::Json::parse(R"({"type":"error","code":"capture_lost"})"));
    EXPECT_EQ(log.types().back(), "stopped");
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
    // Stopping a session that has already ended through the lost device still succeeds.
    ASSERT_TRUE(dictation::dictation_stop(manager, "pulse"));
}

TEST_F(PulseCapture, TheClipRecorderReturnsTheMicrophoneAsAWavAtItsOwnRate)
{
    microphone_check::V3ClipRecorderManager manager;
    ASSERT_TRUE(microphone_check::audio_v3_clip_recorder_start(manager, "pulse:" + mic.name));
    auto const fed = speech_like(22050);
    ASSERT_EQ(feed(fed), fed.size());
    std::this_thread::sleep_for(300ms); // the pipe source delivers a burst at once
    auto level = microphone_check::audio_v3_clip_recorder_level(manager);
    ASSERT_TRUE(level);
    EXPECT_TRUE(level->active);
    auto wav = microphone_check::audio_v3_clip_recorder_stop(manager);
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_GE(wav->size(), 44U);
    // Three of the four rate bytes are enough, since 22050 lies far below 2^24.
    EXPECT_EQ((*wav)[24] | (*wav)[25] << 8 | (*wav)[26] << 16, 22050);
    std::vector<std::int16_t> got((wav->size() - 44) / 2);
    std::memcpy(got.data(), wav->data() + 44, got.size() * 2);
    std::vector<std::int16_t> expected;
    // The recorder scales by 32767/32768 and truncates, moving each non-zero sample one step
    // toward zero: 7920 is stored as 7919 and -1 as 0.
    for (int x : fed)
        expected.push_back(static_cast<std::int16_t>(x > 0 ? x - 1 : x < 0 ? x + 1
                                                                           : 0));
    EXPECT_NE(std::search(got.begin(), got.end(), expected.begin(), expected.end()), got.end());
}

}
}
