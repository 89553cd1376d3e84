// The legacy path's capture on the real libpulse host, against a private PulseAudio daemon
// with a virtual microphone fed from a FIFO: 25 s of audio become three stored segments
// that hold the microphone's samples. Skipped where pulseaudio is missing.

#include "platform/pulse_daemon_suite.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/store.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace nuvra::legacy_recording {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;
using C = CaptureCounter;

class PulseNativeCapture : public platform::testing::PulseDaemonSuite<PulseNativeCapture> {
protected:
    void SetUp() override
    {
        require_daemon("the legacy path's capture over libpulse");
        if (IsSkipped() || HasFatalFailure())
            return;
        auto source = s_daemon->add_pipe_source("legacymic", "s16le", 16000, 1);
        ASSERT_TRUE(source);
        mic = *source;
    }
    void TearDown() override
    {
        if (s_daemon && mic.module >= 0)
            s_daemon->unload(mic);
    }
    PulseDaemon::Source mic;
};

TEST_F(PulseNativeCapture, TwentyFiveSecondsOfTheMicrophoneBecomeThreeSegments)
{
    testing::FakeApp app;
    NativeCaptureManager manager; // the platform's default host: libpulse
    auto started = recording_native_capture_start(app, manager, { "pulse:" + mic.name, NativeCaptureStorageOptions { "5e55", "abc123", "tab" } });
    ASSERT_TRUE(started) << wire_text(started.error());
    EXPECT_EQ(started->stream->sample_format, "f32");
    std::vector<std::int16_t> fed(25 * 16000);
    for (std::size_t i = 0; i < fed.size(); ++i)
        fed[i] = static_cast<std::int16_t>(1 + (i * 7919) % 30000) * ((i % 3 == 0) ? -1 : 1);
    // Half a second at a time, four times faster than real time: the pipe source passes on
    // whatever the FIFO holds at once, where a microphone delivers at its own pace.
    auto const bytes = std::as_bytes(std::span(fed));
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 16'000) {
        written += PulseDaemon::feed(mic.fifo, bytes.subspan(at, std::min<std::size_t>(16'000, bytes.size() - at)));
        std::this_thread::sleep_for(125ms);
    }
    ASSERT_EQ(written, bytes.size());
    auto canonical = [&] { return (*recording_native_capture_status(manager)->stats)[C::CanonicalBytes]; };
    for (int i = 0; i < 3000 && canonical() < fed.size() * 2; ++i)
        std::this_thread::sleep_for(10ms);
    auto stopped = recording_native_capture_stop(app, manager);
    ASSERT_TRUE(stopped);
    auto const& stats = *stopped->stats;
    EXPECT_EQ(stats[C::DroppedCallbacks], 0u);
    EXPECT_EQ(stats[C::StreamErrorCount], 0u);
    EXPECT_EQ(stats.last_error, std::nullopt);
    auto segments = store::get_segments(app, "abc123");
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_EQ(segments->size(), 3u);
    EXPECT_EQ((*segments)[0].bytes.size(), 320'000u);
    EXPECT_EQ((*segments)[1].bytes.size(), 320'000u);
    EXPECT_GE((*segments)[2].bytes.size(), 160'000u);
    EXPECT_LE((*segments)[2].bytes.size(), 176'000u); // at most half a second of trailing silence
    EXPECT_EQ((**store::get_recording(app, "abc123")).expected_segment_count, 3u);

    std::vector<std::int16_t> got;
    for (auto const& s : *segments)
        for (std::size_t k = 0; k + 1 < s.bytes.size(); k += 2)
            got.push_back(static_cast<std::int16_t>(s.bytes[k] | (s.bytes[k + 1] << 8)));
    // The fed samples appear in order (each within one step: the float path rounds).
    std::size_t start = 0;
    while (start < got.size() && std::abs(got[start] - fed[0]) > 1)
        ++start;
    ASSERT_LT(start + fed.size(), got.size() + 1) << "the fed audio was not found whole";
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < fed.size(); ++i)
        mismatches += std::abs(got[start + i] - fed[i]) > 1;
    EXPECT_EQ(mismatches, 0u);
}

}
}
