/*
 * Runs dictation captures from the start command to the final message, with a synthetic audio host
 * on one side and a test page on the other. A test first sets up devices, which also builds a
 * manager, then starts a capture on a fresh channel, pumps frames by hand and reads back what the
 * capture thread sent there. Time comes from a manual clock, so limits of seconds and minutes are
 * reached by advancing it. Two pieces of state recur throughout: the manager's slot, which holds
 * the registered capture id, and the shared lease flag, which must be clear after each test. The
 * last test instead uses default options and real-time playback.
 */
#include "audio_v3/dictation/commands.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "dictation_test_support.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>
#include <gtest/gtest.h>

namespace nuvra::audio_v3::dictation {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using platform::AudioClip;
using platform::Pacing;
using platform::SampleFormat;
using platform::SyntheticDeviceFaults;
using platform::SyntheticHost;
using platform::SyntheticOptions;

// The left channel climbs by 97 a frame from -32768 and wraps at frame 676 to -32732; the right
// climbs by 31 from 0 and wraps at frame 968 to 8. Neighbouring frames therefore differ after
// mixing, which makes a dropped or repeated frame visible.
std::vector<std::int16_t> stereo_ramp(std::size_t frames)
{
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(static_cast<std::int16_t>(static_cast<int>(i * 97 % 65536) - 32768));
        samples.push_back(static_cast<std::int16_t>(static_cast<int>(i * 31 % 30000)));
    }
    return samples;
}

// The mono value the page should receive for frame i of stereo_ramp.
float stereo_ramp_mono(std::vector<std::int16_t> const& s, std::size_t i)
{
    // Adding to -0.0f returns the first addend unchanged, even the sign of a zero. Frame 0 gives
    // (-1 + 0) / 2 = -0.5 and frame 1 gives (-32671 + 31) / 65536 = -0.498046875.
    float sum = -0.0f;
    sum += static_cast<float>(s[2 * i]) / 32768.0f;
    sum += static_cast<float>(s[2 * i + 1]) / 32768.0f;
    return sum / 2.0f;
}

// Checks the lease flag on both sides of each test, because it is shared by all managers: a
// capture that kept it would make later starts fail with capture_busy.
class DictationCapture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(shared::CAPTURE_OCCUPIED.load()); }
    void TearDown() override
    {
        // The manager goes first, so that a capture the test left running is over before the flag
        // is read.
        manager.reset();
        EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load()) << "the lease outlived every capture";
    }

    // A manual-pacing host with one default device playing `clip` (then silence).
    void use_devices(std::vector<platform::SyntheticDevice> devices, std::optional<std::size_t> default_index = 0)
    {
        host = std::make_shared<SyntheticHost>(std::move(devices), SyntheticOptions { .pacing = Pacing::Manual }, default_index);
        make_manager();
    }
    void make_manager(std::chrono::milliseconds start_wait = 5s, std::function<std::shared_ptr<platform::AudioHost>()> factory = {})
    {
        // The old manager is destroyed before its successor is built, so two of them do not
        // compete for the lease. The default factory keeps its own reference to the current host.
        manager.reset();
        if (!factory)
            factory = [h = host] { return std::shared_ptr<platform::AudioHost>(h); };
        manager = std::make_unique<DictationCaptureManager>(DictationOptions {
            .host = std::move(factory),
            .start_wait = start_wait,
            .now = [this] {
                // The exchange clears the flag before stall runs, so one request holds up one
                // reading. The clock is read after stall returns, so the caller sees any time that
                // stall added.
                if (stall_next_clock_read.exchange(false))
                    stall();
                return clock.now();
            },
        });
    }
    std::expected<void, std::string> start(std::string id, std::optional<std::string> device = std::nullopt)
    {
        // Each call opens a new channel, even if the start is then refused; page.last_channel()
        // names the one belonging to the latest call.
        return dictation_start(*manager, std::move(id), std::move(device), page.channel());
    }
    // Pumps one callback and waits until the thread has forwarded it.
    void pump_and_wait(std::size_t frames, std::uint64_t channel)
    {
        // The count is taken before pumping, because the capture thread may forward the buffer
        // before pump returns; counting afterwards could wait for a message too many.
        auto const before = page.log(channel).messages.size();
        ASSERT_EQ(host->pump(frames), 1U);
        ASSERT_TRUE(page.wait_messages(channel, before + 1));
    }

    ManualClock clock;
    // Set by a test: the capture thread's next reading of the clock first runs `stall`, as
    // if the thread had been held up just there (on a busy machine).
    std::function<void()> stall;
    // Atomic because the test thread sets it and the capture thread takes it. A test must assign
    // stall first: setting the flag is what hands the function over.
    std::atomic<bool> stall_next_clock_read { false };
    Page page;
    std::shared_ptr<SyntheticHost> host;
    // Declared last and so destroyed first, since its clock callback reaches back into the members
    // above.
    std::unique_ptr<DictationCaptureManager> manager;
};

TEST_F(DictationCapture, StereoSixteenBitFramesReachThePageInOrderAsMonoFloatsAndStoppedComesLast)
{
    auto const samples = stereo_ramp(4000);
    use_devices({ synthetic_device("mic", clip_of(samples, 2, 22050)) });
    ASSERT_TRUE(start("dictation-1"));
    auto const ch = page.last_channel();
    EXPECT_EQ(manager->registered_capture_id(), "dictation-1");
    EXPECT_TRUE(shared::CAPTURE_OCCUPIED.load());

    // Sizes that leave buffers queued when the stop comes: they are drained before "stopped".
    for (std::size_t frames : { 441, 441, 1000, 1, 2117 })
        ASSERT_EQ(host->pump(frames), 1U);
    ASSERT_TRUE(dictation_stop(*manager, "dictation-1"));
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load()) << "stop returns after the lease is released";
    EXPECT_EQ(manager->registered_capture_id(), std::nullopt);

    ASSERT_TRUE(page.wait_ended(ch));
    auto const log = page.log(ch);
    EXPECT_EQ(log.types(), (std::vector<std::string> { "pcm", "pcm", "pcm", "pcm", "pcm", "stopped" }));
    // Runs on across messages, so a lost, repeated or reordered buffer shifts every later
    // comparison, and the total must come to 4000.
    std::size_t frame = 0;
    for (auto const& raw : page.raw(ch)) {
        auto const message = Json::parse(raw);
        if (message["type"] != "pcm")
            continue;
        EXPECT_TRUE(raw.starts_with(R"({"type":"pcm","samples":[)")) << raw.substr(0, 40);
        std::vector<std::string> keys;
        for (auto const& [key, value] : message.items())
            keys.push_back(key);
        // This order is not alphabetical, so the check also relies on Json keeping keys in the
        // order they were read.
        EXPECT_EQ(keys, (std::vector<std::string> { "type", "samples", "sampleRate", "level" }));
        EXPECT_EQ(message["sampleRate"], 22050);
        double sum = 0;
        for (auto const& value : message["samples"]) {
            float const got = static_cast<float>(value.get<double>());
            ASSERT_EQ(got, stereo_ramp_mono(samples, frame)) << "frame " << frame;
            sum += static_cast<double>(got) * got;
            ++frame;
        }
        // The level is recomputed from the mono values the page received, not from the two source
        // channels.
        EXPECT_FLOAT_EQ(message["level"].get<float>(), static_cast<float>(std::sqrt(sum / message["samples"].size())));
    }
    EXPECT_EQ(frame, 4000U);
    EXPECT_TRUE(log.ended);
}

TEST_F(DictationCapture, FloatSamplesAreNotClampedAndNonFiniteValuesAreNull)
{
    std::vector<float> const samples { 1.5f, -2.0f, 0.1f, std::numeric_limits<float>::quiet_NaN() };
    use_devices({ synthetic_device("mic", clip_of(samples, 1, 16000)) });
    ASSERT_TRUE(start("f32"));
    auto const ch = page.last_channel();
    // Two pumps put the NaN in a message of its own, so the first level stays finite: (2.25 + 4 +
    // 0.01) / 3 is about 2.0867, whose root is 1.4445299.
    pump_and_wait(3, ch);
    pump_and_wait(1, ch);
    ASSERT_TRUE(dictation_stop(*manager, "f32"));
    auto const raw = page.raw(ch);
    ASSERT_EQ(raw.size(), 3U);
    EXPECT_EQ(raw[0], R"({"type":"pcm","samples":[1.5,-2,0.1],"sampleRate":16000,"level":1.4445299})");
    EXPECT_EQ(raw[1], R"({"type":"pcm","samples":[null],"sampleRate":16000,"level":null})");
    EXPECT_EQ(raw[2], R"({"type":"stopped"})");
}

TEST_F(DictationCapture, UnsignedSixteenBitDevicesAreConvertedAroundTheirMidpoint)
{
    // The expected mapping is (v - 32768) / 32768, so the lowest value gives exactly -1 while the
    // highest stops one step short of 1.
    std::vector<std::uint16_t> const samples { 0, 32768, 65535 };
    use_devices({ synthetic_device("mic", clip_of(samples, 1, 8000)) });
    ASSERT_TRUE(start("u16"));
    pump_and_wait(3, page.last_channel());
    ASSERT_TRUE(dictation_stop(*manager, "u16"));
    auto const pcm = page.log(page.last_channel()).of_type("pcm");
    ASSERT_EQ(pcm.size(), 1U);
    std::vector<float> got;
    for (auto const& v : pcm[0]["samples"])
        got.push_back(static_cast<float>(v.get<double>()));
    EXPECT_EQ(got, (std::vector<float> { -1.0f, 0.0f, 32767.0f / 32768.0f }));
}

TEST_F(DictationCapture, CaptureIdMustHoldOneTo128Bytes)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(10), 1, 8000)) });
    // The upper limit is inclusive: 129 bytes are refused and 128 are accepted below. A refusal
    // comes before the channel is used, so the page sees it end without an error or "stopped"
    // message.
    for (std::string const id : { std::string(), std::string(129, 'x') }) {
        EXPECT_EQ(start(id), std::unexpected(std::string("invalid_capture_id")));
        EXPECT_EQ(host->live_streams(), 0U) << "no thread, no device";
        auto const log = page.log(page.last_channel());
        EXPECT_TRUE(log.messages.empty());
        EXPECT_TRUE(log.ended) << "the unused channel is dropped";
    }
    ASSERT_TRUE(start(std::string(128, 'x')));
    ASSERT_TRUE(dictation_stop(*manager, std::string(128, 'x')));
}

// One way for a start to fail: the devices on offer, the default among them, the device asked for,
// and the code expected both from the command and on the channel.
struct StartFailure {
    std::string name;
    std::vector<platform::SyntheticDevice> devices;
    std::optional<std::size_t> default_index;
    std::optional<std::string> device_id;
    std::string code;
};

TEST_F(DictationCapture, StartFailuresFoundByTheThreadReachTheCommandAndThenTheChannel)
{
    auto const ok_clip = [] { return clip_of(std::vector<std::int16_t>(100), 1, 8000); };
    AudioClip i24 { .config = { 1, 8000, SampleFormat::I24 }, .data = std::vector<std::byte>(30) };
    std::vector<StartFailure> cases;
    cases.push_back({ "no default device", {}, std::nullopt, std::nullopt, "microphone_unavailable" });
    cases.push_back({ "unknown device", { synthetic_device("mic", ok_clip()) }, 0, "synthetic:gone", "microphone_unavailable" });
    cases.push_back({ "not a device id", { synthetic_device("mic", ok_clip()) }, 0, "no-colon", "microphone_unavailable" });
    cases.push_back({ "default config fails", { synthetic_device("mic", ok_clip(), { .default_config = "busy" }) }, 0, std::nullopt, "microphone_unavailable" });
    cases.push_back({ "build fails", { synthetic_device("mic", ok_clip(), { .build = "no" }) }, 0, std::nullopt, "microphone_unavailable" });
    cases.push_back({ "play fails", { synthetic_device("mic", ok_clip(), { .play = "no" }) }, 0, std::nullopt, "microphone_unavailable" });
    cases.push_back({ "zero hertz", { synthetic_device("mic", clip_of(std::vector<std::int16_t>(10), 1, 0)) }, 0, std::nullopt, "capture_invalid_format" });
    cases.push_back({ "zero channels", { synthetic_device("mic", clip_of(std::vector<std::int16_t>(10), 0, 8000)) }, 0, std::nullopt, "capture_invalid_format" });
    cases.push_back({ "24-bit format", { synthetic_device("mic", i24) }, 0, std::nullopt, "capture_invalid_format" });

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the devices out of the case, which is why the loop takes it by non-const
        // reference. Every case gets a new host and manager.
        use_devices(std::move(c.devices), c.default_index);
        EXPECT_EQ(start("d", c.device_id), std::unexpected(c.code));
        auto const ch = page.last_channel();
        ASSERT_TRUE(page.wait_ended(ch));
        auto const log = page.log(ch);
        ASSERT_EQ(log.types(), (std::vector<std::string> { "error", "stopped" }));
        EXPECT_EQ(log.messages[0], Json::parse(fmt::format(R"({{"type":"error","code":"{}"}})", c.code)));
        // Read without waiting once the channel has ended, so the thread has to release the lease
        // before it lets go of the channel. The slot is emptied too, so a failed start needs no
        // stop.
        EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load()) << "released on the failure path";
        EXPECT_EQ(manager->registered_capture_id(), std::nullopt);
        EXPECT_EQ(host->live_streams(), 0U);
    }
}

TEST_F(DictationCapture, AHeldLeaseRefusesTheStartAndIsLeftToItsHolder)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(10), 1, 8000)) });
    // The test plays the other lease holder. The slot is empty here, so the refusal comes from the
    // capture thread and the page gets "error" and "stopped", unlike a start refused because a
    // capture is registered.
    auto lease = shared::CaptureLease::claim();
    ASSERT_TRUE(lease);
    nuvra::testing::LogCapture logs;
    EXPECT_EQ(start("d"), std::unexpected(std::string("capture_busy")));
    ASSERT_TRUE(page.wait_ended(page.last_channel()));
    EXPECT_EQ(page.raw(page.last_channel()), (std::vector<std::string> { R"({"type":"error","code":"capture_busy"})", R"({"type":"stopped"})" }));
    EXPECT_TRUE(shared::CAPTURE_OCCUPIED.load()) << "the recorder still holds it";
    EXPECT_EQ(host->live_streams(), 0U);
    auto const messages = logs.messages(spdlog::level::warn);
    EXPECT_NE(std::ranges::find(messages, "dictation native capture failed: capture_busy"), messages.end());
    lease->release();
    ASSERT_TRUE(start("d"));
    ASSERT_TRUE(dictation_stop(*manager, "d"));
}

TEST_F(DictationCapture, ARegisteredCaptureRefusesStartsAndStopsOfOtherIds)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    ASSERT_TRUE(start("first"));
    auto const first = page.last_channel();

    // The occupied slot refuses this start before any thread runs, so its channel ends without a
    // message and the first stream stays the only one.
    EXPECT_EQ(start("second"), std::unexpected(std::string("capture_busy")));
    auto const refused = page.log(page.last_channel());
    EXPECT_TRUE(refused.messages.empty()) << "refused without touching the device";
    EXPECT_EQ(host->live_streams(), 1U);

    // A stop must name the registered capture; a wrong id leaves that capture running.
    EXPECT_EQ(dictation_stop(*manager, "second"), std::unexpected(std::string("capture_identity_mismatch")));
    EXPECT_EQ(manager->registered_capture_id(), "first");
    pump_and_wait(10, first); // still running

    ASSERT_TRUE(dictation_stop(*manager, "first"));
    // With the slot empty, a stop succeeds whatever id it names.
    EXPECT_TRUE(dictation_stop(*manager, "first")) << "stopping twice is harmless";
    EXPECT_TRUE(dictation_stop(*manager, "never-started"));
    EXPECT_EQ(page.log(first).types(), (std::vector<std::string> { "pcm", "stopped" }));
}

TEST_F(DictationCapture, AnEndedCaptureStaysRegisteredUntilThePageStopsIt)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    ASSERT_TRUE(start("d"));
    auto const ch = page.last_channel();
    pump_and_wait(10, ch);
    host->unplug("mic");
    ASSERT_TRUE(page.wait_ended(ch));
    EXPECT_EQ(page.log(ch).types(), (std::vector<std::string> { "pcm", "error", "stopped" }));
    EXPECT_EQ(page.log(ch).messages[1]["code"], "capture_lost");
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
    // The thread gives up the lease by itself, but the slot keeps the id until a stop names it.
    // Until then even a start under another id is refused, although the device is free.
    EXPECT_EQ(manager->registered_capture_id(), "d");
    EXPECT_EQ(start("e"), std::unexpected(std::string("capture_busy")));
    ASSERT_TRUE(dictation_stop(*manager, "d"));
    EXPECT_EQ(manager->registered_capture_id(), std::nullopt);
}

TEST_F(DictationCapture, AfterANewPageTheOldOnesEndedRegistrationAndActiveFlagAreCleared)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)), synthetic_device("usb", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    ASSERT_TRUE(start("old-page"));
    auto const ch = page.last_channel();
    host->unplug("mic");
    ASSERT_TRUE(page.wait_ended(ch)); // "stopped" reached the old page, which then went away
    // The ended capture still fills the slot, and the new page does not know the id to stop.
    // page_replaced() clears the slot and the active flag without needing that id.
    EXPECT_EQ(start("new-page", "synthetic:usb"), std::unexpected(std::string("capture_busy")));
    dictation_set_active(*manager, true);
    manager->page_replaced();
    EXPECT_FALSE(manager->dictation_active.load()) << "the flag of a page that is gone holds no quit back";
    ASSERT_TRUE(start("new-page", "synthetic:usb"));
    EXPECT_EQ(manager->registered_capture_id(), "new-page");
    ASSERT_TRUE(dictation_stop(*manager, "new-page"));
}

// One way for a running capture to end, with the error code the page should get. The cause
// receives the fixture, host and clock and uses the one it needs.
struct LossCase {
    std::string name;
    std::function<void(DictationCapture&, SyntheticHost&, ManualClock&)> cause;
    std::string code;
};

TEST_F(DictationCapture, LossesAndTheTimeLimitEndTheCaptureWithOneErrorThenStopped)
{
    // The last cause also leaves more than 3 s without a buffer, so its code shows that the
    // duration limit is tested ahead of the gap. The clock is not reset between cases: each
    // capture must measure from its own start.
    std::vector<LossCase> cases {
        { "stream error", [](auto&, SyntheticHost& h, ManualClock&) { h.fail_streams("device gone"); }, "capture_lost" },
        { "callback above 8,192 frames", [](auto&, SyntheticHost& h, ManualClock&) { h.pump(8193); }, "capture_lost" },
        { "more than 3 s without a buffer", [](auto&, SyntheticHost&, ManualClock& c) { c.advance(3001ms); }, "capture_lost" },
        { "305 whole seconds", [](auto&, SyntheticHost&, ManualClock& c) { c.advance(305s); }, "capture_duration_exceeded" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
        ASSERT_TRUE(start("d"));
        auto const ch = page.last_channel();
        pump_and_wait(8192, ch); // the largest callback is accepted
        c.cause(*this, *host, clock);
        ASSERT_TRUE(page.wait_ended(ch));
        auto const log = page.log(ch);
        EXPECT_EQ(log.types(), (std::vector<std::string> { "pcm", "error", "stopped" }));
        EXPECT_EQ(log.messages[1]["code"], c.code);
        EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
        ASSERT_TRUE(dictation_stop(*manager, "d"));
    }
}

TEST_F(DictationCapture, TheLimitsCountFromTheirOwnStartingPoints)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    ASSERT_TRUE(start("d"));
    auto const ch = page.last_channel();
    pump_and_wait(80, ch); // the loop runs: its start instant is taken
    // Exactly 3 s of quiet is not a loss.
    clock.advance(3s);
    // Real time, not clock time: it lets the capture thread look at the clock while it stands at
    // exactly 3 s. Pumping at once could hide a limit that fires too early.
    std::this_thread::sleep_for(100ms);
    pump_and_wait(80, ch);
    // Buffers every 2.9 s, then one at 304.99 s: neither the gap nor the limit ends it.
    for (int i = 0; i < 104; ++i) {
        // Each step stays below the 3 s gap while the total grows: 3 + 104 * 2.9 = 304.6 s, and
        // the 390 ms after the loop make 304.99 s.
        clock.advance(2900ms);
        pump_and_wait(80, ch);
    }
    clock.advance(390ms);
    pump_and_wait(80, ch);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(page.log(ch).of_type("error").size(), 0U);
    // Only 10 ms have passed since the last buffer, so the gap cannot be what ends the capture
    // here.
    clock.advance(10ms); // 305.0 s
    ASSERT_TRUE(page.wait_ended(ch));
    auto const errors = page.log(ch).of_type("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["code"], "capture_duration_exceeded");
    ASSERT_TRUE(dictation_stop(*manager, "d"));
}

// The hand-over holds many seconds of audio for a thread a busy machine holds up: a thread
// that runs again more than 3 s after its last buffer, while the device kept delivering,
// forwards what arrived instead of taking the wait for a silent device.
TEST_F(DictationCapture, AThreadHeldUpPastTheGapWhileTheDeviceDeliveredLosesNothing)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(8000, 100), 1, 8000)) });
    ASSERT_TRUE(start("d"));
    auto const ch = page.last_channel();
    pump_and_wait(80, ch);
    // Runs on the capture thread inside its clock reading. The thread then gets a time 5 s after
    // its last buffer while two newer buffers are already queued, so judging by the clock alone
    // would report capture_lost.
    stall = [this] {
        clock.advance(5s);
        EXPECT_EQ(host->pump(80), 1U);
        EXPECT_EQ(host->pump(80), 1U);
    };
    stall_next_clock_read = true;
    // Three messages are the first buffer and the two delivered during the stall; the flag check
    // after it proves that the stall really ran.
    ASSERT_TRUE(page.wait_messages(ch, 3));
    EXPECT_FALSE(stall_next_clock_read.load());
    pump_and_wait(80, ch);
    ASSERT_TRUE(dictation_stop(*manager, "d"));
    ASSERT_TRUE(page.wait_ended(ch));
    EXPECT_EQ(page.log(ch).types(), (std::vector<std::string> { "pcm", "pcm", "pcm", "pcm", "stopped" }));
}

TEST_F(DictationCapture, AClosedPageEndsTheCaptureAndItsRegistrationIsClearedByTheNextStart)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    nuvra::testing::LogCapture logs;
    ASSERT_TRUE(start("old-page"));
    auto const old_channel = page.last_channel();
    pump_and_wait(10, old_channel);

    page.hub->set_alive(false); // the page reloads
    // The buffer gives the thread something to deliver to the closed page. pump_and_wait would not
    // do here, as no further message arrives to wait for.
    host->pump(10);
    ASSERT_TRUE(page.wait_ended(old_channel));
    EXPECT_EQ(page.log(old_channel).types(), (std::vector<std::string> { "pcm" })) << "nothing reaches a gone page";
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
    auto const warnings = logs.messages(spdlog::level::warn);
    EXPECT_NE(std::ranges::find(warnings, "dictation native capture failed: capture_recipient_closed"), warnings.end());

    page.hub->set_alive(true); // the new page, which never knew "old-page"
    // No stop and no page_replaced() comes before this start. A capture that ended because its
    // recipient closed gives way to the next one, whereas one that ended by device loss keeps the
    // slot until it is stopped.
    ASSERT_TRUE(start("new-page"));
    EXPECT_EQ(manager->registered_capture_id(), "new-page");
    pump_and_wait(10, page.last_channel());
    ASSERT_TRUE(dictation_stop(*manager, "new-page"));
}

TEST_F(DictationCapture, AStartThatOutlastsItsWaitTimesOutAndTheLateThreadCancelsItself)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    std::promise<void> gate;
    // Shared, because the lambda that holds it is stored in a std::function, which needs a
    // copyable callable; a plain future cannot be copied.
    auto opened = gate.get_future().share();
    make_manager(100ms, [opened, h = host] {
        opened.wait();
        return std::shared_ptr<platform::AudioHost>(h);
    });
    EXPECT_EQ(start("slow"), std::unexpected(std::string("capture_start_timeout")));
    auto const ch = page.last_channel();
    // The command has given up while the thread still waits in the factory: the slot is already
    // free, but the channel has neither messages nor an end yet.
    EXPECT_EQ(manager->registered_capture_id(), std::nullopt);
    EXPECT_TRUE(page.log(ch).messages.empty());

    gate.set_value();
    ASSERT_TRUE(page.wait_ended(ch));
    // The command reported a timeout, but the late thread finds itself cancelled and says so on
    // the channel, and still finishes with "stopped".
    EXPECT_EQ(page.raw(ch), (std::vector<std::string> { R"({"type":"error","code":"capture_cancelled"})", R"({"type":"stopped"})" }));
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
    EXPECT_EQ(host->live_streams(), 0U) << "the late stream was dropped";
}

TEST_F(DictationCapture, AThreadThatFailsUnexpectedlyReportsWorkerFailedEverywhere)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    // The factory runs on the capture thread, so the exception has to be caught there and turned
    // into a code. The return type is spelled out because a body that only throws would deduce
    // void and not fit the factory type.
    make_manager(5s, []() -> std::shared_ptr<platform::AudioHost> { throw std::runtime_error("boom"); });
    EXPECT_EQ(start("d"), std::unexpected(std::string("capture_worker_failed")));
    ASSERT_TRUE(page.wait_ended(page.last_channel()));
    EXPECT_EQ(page.raw(page.last_channel()), (std::vector<std::string> { R"({"type":"error","code":"capture_worker_failed"})", R"({"type":"stopped"})" }));
    EXPECT_FALSE(shared::CAPTURE_OCCUPIED.load());
}

TEST_F(DictationCapture, ActiveFlagIsIndependentOfTheSlot)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    dictation_set_active(*manager, true);
    EXPECT_TRUE(manager->dictation_active.load());
    EXPECT_EQ(manager->registered_capture_id(), std::nullopt);
    ASSERT_TRUE(start("d"));
    // Clearing the flag must not stop or unregister the running capture.
    dictation_set_active(*manager, false);
    EXPECT_FALSE(manager->dictation_active.load());
    EXPECT_EQ(manager->registered_capture_id(), "d");
    ASSERT_TRUE(dictation_stop(*manager, "d"));
}

TEST_F(DictationCapture, APoisonedSlotFailsStartAndStop)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    // Both commands need the slot, so each must return an error instead of throwing or opening the
    // device.
    manager->slot().poison();
    EXPECT_EQ(start("d"), std::unexpected(std::string("capture_lock_failed")));
    EXPECT_EQ(dictation_stop(*manager, "d"), std::unexpected(std::string("capture_lock_failed")));
    EXPECT_EQ(host->live_streams(), 0U);
}

TEST_F(DictationCapture, AsyncFormsRunOnTheBlockingPool)
{
    use_devices({ synthetic_device("mic", clip_of(std::vector<std::int16_t>(100), 1, 8000)) });
    nuvra::testing::FakeApp app;
    // The asynchronous calls take shared ownership. The move leaves the fixture's pointer null,
    // which makes the reset in TearDown harmless.
    std::shared_ptr<DictationCaptureManager> shared_manager = std::move(manager);
    // Turns a callback into a plain result. get() blocks this thread, so the callback has to come
    // from another one; if it were queued for this thread the test would hang.
    auto const run = [&](auto call) {
        std::promise<std::expected<void, std::string>> done;
        auto result = done.get_future();
        call([&done](std::expected<void, std::string> r) { done.set_value(std::move(r)); });
        return result.get();
    };
    EXPECT_EQ(run([&](auto done) { dictation_start_async(app, shared_manager, "", std::nullopt, page.channel(), std::move(done)); }),
        std::unexpected(std::string("invalid_capture_id")));
    EXPECT_TRUE(run([&](auto done) { dictation_start_async(app, shared_manager, "a", std::nullopt, page.channel(), std::move(done)); }));
    auto const ch = page.last_channel();
    EXPECT_TRUE(run([&](auto done) { dictation_stop_async(app, shared_manager, "a", std::move(done)); }));
    // Checked without waiting: the stop reports its result only after the channel has ended.
    EXPECT_TRUE(page.log(ch).ended);
    EXPECT_EQ(page.log(ch).types(), (std::vector<std::string> { "stopped" }));
}

// The whole-program path: NUVRA_AUDIO_INPUT picks the synthetic backend playing a WAV file
// in real time, and every sample reaches the page.
TEST_F(DictationCapture, TheDefaultHostPlaysAWavFileFromTheEnvironment)
{
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "speech.wav";
    // Needs sox on the path. 0.4 s at 16000 Hz is 6400 frames, and signed 16-bit mono lets the
    // samples be compared directly with the file's data below.
    ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 -e signed {} synth 0.4 sine 440 2>/dev/null", wav.string()).c_str()), 0);
    auto clip = platform::load_wav(wav);
    ASSERT_TRUE(clip);
    auto const expected_frames = clip->frames();
    auto const input = fmt::format("synthetic:{}", wav.string());
    // Both variables must be in place before the capture starts, because the default host takes
    // its device and pacing from them.
    nuvra::testing::ScopedEnv use("NUVRA_AUDIO_INPUT", input.c_str());
    nuvra::testing::ScopedEnv pace("NUVRA_AUDIO_INPUT_PACING", "realtime");
    manager = std::make_unique<DictationCaptureManager>();

    ASSERT_TRUE(dictation_start(*manager, "env", "synthetic:speech.wav", page.channel()));
    auto const ch = page.last_channel();
    // Counts frames rather than messages, since real-time playback decides how the file is cut
    // into buffers. Messages of other channels and entries without JSON are passed over.
    ASSERT_TRUE(page.hub->wait_for([&](auto const& all) {
        std::size_t frames = 0;
        for (auto const& m : all)
            if (m.channel == ch && m.json && m.json->starts_with(R"({"type":"pcm")"))
                frames += Json::parse(*m.json)["samples"].size();
        return frames >= expected_frames;
    },
        5s))
        << fmt::format("{}", fmt::join(page.log(ch).types(), ","));
    ASSERT_TRUE(dictation_stop(*manager, "env"));
    std::vector<float> got;
    for (auto const& m : page.log(ch).of_type("pcm")) {
        EXPECT_EQ(m["sampleRate"], 16000);
        for (auto const& v : m["samples"])
            got.push_back(static_cast<float>(v.get<double>()));
    }
    // More frames than the file holds may arrive before the stop takes effect, so only the first
    // expected_frames are compared.
    ASSERT_GE(got.size(), expected_frames);
    auto const* source = reinterpret_cast<std::int16_t const*>(clip->data.data());
    for (std::size_t i = 0; i < expected_frames; ++i)
        ASSERT_EQ(got[i], static_cast<float>(source[i]) / 32768.0f) << i;
    EXPECT_EQ(page.log(ch).types().back(), "stopped");
}

}
}
