// The legacy path's native capture over the synthetic host, pumped by the test: the
// downmix, the pool's limits, 25 s of audio into three stored segments, the stop markers
// (pending stop, with the whole range and the loss named when a segment could not be stored), the
// timer heartbeat, and the start refusals.

#include "recording_shared/store_file_system.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/store.hpp"
#include "support/hashing.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/gate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvra::legacy_recording {
namespace {

using namespace std::chrono_literals;
using platform::AudioClip;
using platform::SyntheticDevice;
using platform::SyntheticHost;
using C = CaptureCounter;
using Json = support::json::Json;

// Differs from kSession, so that a test that checks both ids would notice if the two were swapped
// on their way into the store.
constexpr char const* kUuid = "aa11bb22";
constexpr char const* kSession = "cc33";

using nuvra::testing::Gate;
using nuvra::testing::ramp;

// Samples are interleaved, so the vector holds frames × channels values: 32,000 values in two
// channels are 16,000 frames.
template<typename T>
AudioClip clip_of(std::vector<T> const& samples, std::uint16_t channels, std::uint32_t rate)
{
    return AudioClip::from_samples(std::span<T const>(samples), channels, rate);
}

// The fixture keeps its own share of the synthetic host, so a test can pump audio after the
// manager has taken its wrapper. The clock and the gate are the fixture's too, reached from the
// manager through callbacks that capture this.
class Capture : public ::testing::Test {
protected:
    // Call it before the first start, since the host factory reads m_host when the manager asks
    // for a host. Under manual pacing frames move when the test pumps them. A default_index of
    // nullopt leaves the device present but makes none the default.
    void use_clip(AudioClip clip, std::optional<std::size_t> default_index = 0)
    {
        std::vector<SyntheticDevice> devices;
        devices.push_back(SyntheticDevice { .native_name = "mic", .display_name = "Mic", .clip = std::move(clip) });
        m_host = std::make_shared<SyntheticHost>(std::move(devices),
            platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, default_index);
    }

    NativeCaptureManager& manager()
    {
        if (!m_manager) {
            NativeCaptureEnvironment environment;
            environment.audio_host = [this] { return std::make_unique<platform::testing::ForwardingHost>(m_host); };
            // Time stands still until advance_to moves the offset, so timer tests do not depend on
            // how fast the machine runs.
            environment.now = [this] { return m_epoch + std::chrono::milliseconds(m_offset_ms.load()); };
            // A closed gate holds the worker before its next buffer, which is how a test stalls
            // it.
            environment.before_buffer = [this] { m_gate.pass(); };
            // One largest callback fills it, so that a stalled worker is quick to show.
            environment.hand_over_frames = 96'000;
            m_manager = std::make_unique<NativeCaptureManager>(std::move(environment));
        }
        return *m_manager;
    }

    // The nullopt asks for the default device. An empty owner is how the refusal test reaches the
    // owner check.
    NativeCaptureStartOptions with_storage(std::string owner = "owner")
    {
        return { std::nullopt, NativeCaptureStorageOptions { kSession, kUuid, std::move(owner) } };
    }

    std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> start(NativeCaptureStartOptions const& options) { return recording_native_capture_start(app, manager(), options); }
    NativeCaptureStatusSnapshot stop() { return *recording_native_capture_stop(app, manager()); }
    // Needs a started capture: the idle snapshot has null stats, which must not be dereferenced.
    std::uint64_t counter(C c) { return (*recording_native_capture_status(manager())->stats)[c]; }

    // Pumps frames in callbacks of chunk, waiting while the worker has every buffer.
    void feed(std::size_t frames, std::size_t chunk)
    {
        for (std::size_t done = 0; done < frames; done += chunk) {
            // Holds back while 31 chunks are handed over but unprocessed. With a chunk of 1,600
            // that is 49,600 frames, and one more still fits the 96,000 of the hand-over, so a
            // slow worker does not turn into dropped callbacks. After 10,000 waits it pumps
            // anyway, and the drop counters then show the stall.
            for (int i = 0; i < 10000 && counter(C::QueuedFrames) - processed_frames() >= 31 * chunk; ++i)
                std::this_thread::sleep_for(1ms);
            // The last callback may be short: 400,000 frames in chunks of 1,024 are 390 full
            // callbacks and one of 640.
            m_host->pump(std::min(chunk, frames - done));
        }
    }
    std::uint64_t processed_frames() { return counter(C::ProcessedFrames); }

    // One dereference is for the lookup's result, the other for the record in it, so the recording
    // must already exist.
    store::StoredRecording record() { return **store::get_recording(app, kUuid); }
    // Sets the distance from the epoch and does not add to it: 5,000 ms after 4,999 ms moves the
    // clock by 1 ms.
    void advance_to(std::chrono::milliseconds at) { m_offset_ms = at.count(); }

    testing::FakeApp app;
    std::shared_ptr<SyntheticHost> m_host;
    Gate m_gate;

private:
    std::chrono::steady_clock::time_point const m_epoch = std::chrono::steady_clock::now();
    // Atomic because the capture may read the clock from its own thread while the test moves it.
    std::atomic<std::int64_t> m_offset_ms { 0 };
    // Declared last and so destroyed first, while the host, gate and clock that its callbacks use
    // still exist.
    std::unique_ptr<NativeCaptureManager> m_manager;
};

TEST(LegacyDownmix, ConvertsAndClampsUnlikeTheCurrentPath)
{
    struct Case {
        float got, want;
    };
    // Signed samples are divided by 32767, so -32768 comes to about -1.00003 and needs the clamp.
    // Unsigned ones spread 0 to 65535 over -1 to 1, and floats change only when they are out of
    // range.
    Case const cases[] = {
        { legacy_sample_to_f32(std::int16_t { 32767 }), 1.0F },
        { legacy_sample_to_f32(std::int16_t { -32767 }), -1.0F },
        { legacy_sample_to_f32(std::int16_t { -32768 }), -1.0F }, // clamped
        { legacy_sample_to_f32(std::uint16_t { 0 }), -1.0F },
        { legacy_sample_to_f32(std::uint16_t { 65535 }), 1.0F },
        { legacy_sample_to_f32(2.5F), 1.0F },
        { legacy_sample_to_f32(-0.25F), -0.25F },
    };
    for (auto const& c : cases)
        EXPECT_FLOAT_EQ(c.got, c.want);
}

TEST_F(Capture, StereoFramesAreAveragedIntoTheStoredAudio)
{
    // (32767, -32767) → 0.0 and (32767, 32767) → 1.0, repeated for 1 s at 16 kHz.
    std::vector<std::int16_t> stereo;
    // Each turn adds two frames of two channels, so 8,000 turns give the 16,000 frames.
    for (int i = 0; i < 8000; ++i)
        stereo.insert(stereo.end(), { 32767, -32767, 32767, 32767 });
    use_clip(clip_of(stereo, 2, 16000));
    ASSERT_TRUE(start(with_storage()));
    feed(16000, 1600);
    auto stopped = stop();
    EXPECT_EQ((*stopped.stats)[C::CallbackFrames], 16000u);
    auto segments = *store::get_segments(app, kUuid);
    // One second is far short of a full segment, so the stop has to flush what was collected.
    ASSERT_EQ(segments.size(), 1u);
    auto const& b = segments[0].bytes;
    // 16,000 mono samples of two bytes. Stereo stored without the downmix would give 64,000.
    ASSERT_EQ(b.size(), 32000u);
    EXPECT_EQ(b[0] | (b[1] << 8), 0);
    EXPECT_EQ(static_cast<std::int16_t>(b[2] | (b[3] << 8)), 32767);
}

// A full segment is 10 s, or 160,000 samples in 320,000 bytes. The 5 s left after two of them are
// cut by the stop.
TEST_F(Capture, TwentyFiveSecondsGiveThreeSegmentsAndAPendingStopOfThree)
{
    auto const source = ramp(25 * 16000);
    use_clip(clip_of(source, 1, 16000));
    auto started = start(with_storage());
    ASSERT_TRUE(started) << wire_text(started.error());
    EXPECT_EQ(record().status, "active");
    // 160,000 is not a multiple of 1,024, so the first cut falls inside a callback and the rest of
    // that callback has to open the next segment.
    feed(source.size(), 1024);
    auto stopped = stop();
    EXPECT_FALSE(stopped.active);
    auto const& stats = *stopped.stats;
    EXPECT_EQ(stats[C::SourceSampleRateHz], 16000u);
    EXPECT_EQ(stats[C::EmittedSegments], 3u);
    EXPECT_EQ(stats[C::StoredSegments], 3u);
    EXPECT_EQ(stats[C::StoredSegmentBytes], 800'000u);
    EXPECT_EQ(stats[C::CanonicalBytes], 800'000u);
    EXPECT_EQ(stats[C::DroppedCallbacks], 0u);
    EXPECT_EQ(stats[C::WorkerExitCount], 1u);
    EXPECT_EQ(stats.last_error, std::nullopt);

    auto const r = record();
    EXPECT_EQ(r.status, "pending_stop");
    EXPECT_EQ(r.expected_segment_count, 3u);
    EXPECT_TRUE(r.capture_closed_at && r.stop_requested_at);
    auto segments = *store::get_segments(app, kUuid);
    ASSERT_EQ(segments.size(), 3u);
    std::size_t const sizes[] = { 320'000, 320'000, 160'000 };
    // Runs on across segments, so a sample lost or repeated at a cut would shift the comparison
    // from there on.
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& s = segments[i];
        EXPECT_EQ(s.metadata.id, store::segment_id(kUuid, i));
        EXPECT_EQ(s.bytes.size(), sizes[i]);
        EXPECT_EQ(s.metadata.checksum_sha256, support::sha256_hex(s.bytes));
        EXPECT_EQ(s.metadata.session_uuid, kSession);
        // A 16 kHz source passes through; ÷32767 then ×32768 for negatives moves a sample by
        // at most one step.
        for (std::size_t k = 0; k + 1 < s.bytes.size(); k += 2, ++at) {
            // Low byte first. The cast brings back the sign: bytes FF FF join to 65535 as an int
            // and become -1.
            auto const got = static_cast<std::int16_t>(s.bytes[k] | (s.bytes[k + 1] << 8));
            ASSERT_LE(std::abs(got - source[at]), 1) << "sample " << at;
        }
    }
}

TEST_F(Capture, ACallbackTakesUpToNinetySixThousandFramesAndAStalledWorkerCostsDropsNotBlocking)
{
    // Long enough for the four pumps below, which ask for 288,101 frames together.
    use_clip(clip_of(ramp(300'000), 1, 16000));
    ASSERT_TRUE(start({}));
    m_host->pump(96'000);
    // One frame over the limit: the callback is dropped whole, not cut down to 96,000.
    m_host->pump(96'001);
    // The worker gives the buffer back once its audio is processed.
    for (int i = 0; i < 5000 && counter(C::CanonicalFrames) < 96'000; ++i)
        std::this_thread::sleep_for(1ms);
    // The counter can reach its value before the room is given back, so this allows the worker a
    // moment to finish the hand-over.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter(C::QueuedFrames), 96'000u);
    EXPECT_EQ(counter(C::OversizedCallbacks), 1u);
    EXPECT_EQ(counter(C::DroppedFrames), 96'001u);

    // Closed before the pump, so that the worker cannot take the next buffer past the gate and
    // free its room.
    m_gate.close();
    m_host->pump(96'000); // fills the hand-over: the worker holds it at the gate
    auto const before = std::chrono::steady_clock::now();
    m_host->pump(100); // no room left
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    // The oversized callback and the one that found no room. Only the second counts as a full
    // queue.
    EXPECT_EQ(counter(C::DroppedCallbacks), 2u);
    EXPECT_EQ(counter(C::QueueFullCount), 1u);
    // Opened before the stop, because the held buffer still has to be processed to make the count
    // of two below.
    m_gate.open();
    auto stopped = stop();
    EXPECT_EQ((*stopped.stats)[C::ProcessedBuffers], 2u);
}

// Fails the rename that would make segment 1's audio visible.
struct FailSegmentOne : recording_shared::StoreFileSystem {
    int rename(char const* from, char const* to) override
    {
        // Matches the audio file of index 1 by its final name. Other renames go through, so
        // segments 0 and 2 are stored as usual.
        if (std::string_view(to).ends_with("000001.pcm")) {
            // Fails as rename(2) does, with -1 and the reason in errno.
            errno = ENOSPC;
            return -1;
        }
        return StoreFileSystem::rename(from, to);
    }
};

TEST_F(Capture, ASegmentThatCouldNotBeStoredIsNamedButTheRecordingIsStillClosedForDeliveryWithTheWholeRange)
{
    use_clip(clip_of(ramp(25 * 16000), 1, 16000));
    // Declared before the layer that refers to it, so it outlives the layer. The layer is in place
    // before the start and stays until after the stop.
    FailSegmentOne calls;
    recording_shared::ScopedStoreFileSystem layer(calls);
    ASSERT_TRUE(start(with_storage()));
    feed(25 * 16000, 1600);
    auto stopped = stop();
    EXPECT_EQ(stopped.stats->last_error, "Native capture emitted 3 segment(s) but stored 2 segment(s).");
    EXPECT_EQ((*stopped.stats)[C::SegmentStorageErrorCount], 1u);
    auto const r = record();
    // What was stored is still delivered: a full disk is a passing condition.
    EXPECT_EQ(r.status, "pending_stop");
    EXPECT_EQ(r.last_error, "Native capture emitted 3 segment(s) but stored 2 segment(s).");
    // The count of segments cut, so a stop declaration names indexes 0 to 2.
    EXPECT_EQ(r.expected_segment_count, 3u);
    EXPECT_TRUE(r.capture_closed_at.has_value());
    // The failed segment keeps its index: the next one is stored as 2, not moved down to 1.
    EXPECT_EQ(*store::get_native_segment_indexes_in_root(*store::storage_root(app), kUuid), (std::vector<std::uint64_t> { 0, 2 }));
}

TEST_F(Capture, HeartbeatsComeOnATimerEveryFiveSecondsEvenWithoutAudio)
{
    use_clip(clip_of(ramp(16000), 1, 16000));
    ASSERT_TRUE(start(with_storage()));
    // A heartbeat that is due is waited for as long as a loaded machine needs; one that is not
    // due yet is looked for a short while (there is no event to wait for).
    auto heartbeat_within = [&](auto const& since, std::chrono::milliseconds patience) {
        // The deadline uses the real clock, since the capture's clock stands still during the
        // wait.
        for (auto const deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
            if (record().last_heartbeat_at != since)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    auto const first = record().last_heartbeat_at;
    advance_to(4'999ms);
    EXPECT_FALSE(heartbeat_within(first, 300ms));
    advance_to(5'000ms);
    EXPECT_TRUE(heartbeat_within(first, 30s));
    auto const second = record().last_heartbeat_at;
    // Four seconds after the second heartbeat; the next is due at 10,000 ms.
    advance_to(9'000ms);
    EXPECT_FALSE(heartbeat_within(second, 100ms));
    advance_to(10'000ms);
    EXPECT_TRUE(heartbeat_within(second, 30s));
    EXPECT_EQ(record().status, "active");
    stop();
}

TEST_F(Capture, WithoutStorageNothingIsWritten)
{
    use_clip(clip_of(ramp(12 * 16000), 1, 16000));
    ASSERT_TRUE(start({}));
    feed(12 * 16000, 1600);
    auto stopped = stop();
    // One full segment of 10 s and the 2 s that the stop flushes. They are cut and counted
    // although nothing stores them.
    EXPECT_EQ((*stopped.stats)[C::EmittedSegments], 2u);
    EXPECT_EQ((*stopped.stats)[C::StoredSegments], 0u);
    EXPECT_FALSE(std::filesystem::exists(*store::storage_root(app)));
}

TEST_F(Capture, StartRefusalsAndTheIdleSnapshot)
{
    use_clip(clip_of(ramp(1600), 1, 16000));
    // Stopping with no capture running is not an error and gives the idle snapshot.
    EXPECT_EQ(to_json(stop()).dump(), R"({"supported":true,"platform":"linux","active":false,"stream":null,"stats":null})");
    EXPECT_EQ(wire_text(start(with_storage("")).error()), "Native capture storage requires an owner client id.");
    // With all three fields empty the session is the one named, so it is checked before the owner.
    EXPECT_EQ(wire_text(start({ std::nullopt, NativeCaptureStorageOptions { "", "", "" } }).error()), "Native capture storage requires a session UUID.");
    EXPECT_EQ(wire_text(start({ std::nullopt, NativeCaptureStorageOptions { "s", "a/b", "o" } }).error()), "Recording UUID is invalid.");
    // The tests for position 0 compare the prefix alone. An id without a host prefix is malformed,
    // while synthetic:gone is well formed but matches no device.
    EXPECT_EQ(wire_text(start({ std::string("nope"), std::nullopt }).error()).rfind("Invalid native input device id: ", 0), 0u);
    EXPECT_EQ(wire_text(start({ std::string("synthetic:gone"), std::nullopt }).error()), "Requested native input device is not available.");
    // An empty id is refused as malformed; it does not stand for the default device as nullopt
    // does.
    EXPECT_EQ(wire_text(start({ std::string(""), std::nullopt }).error()).rfind("Invalid native input device id: ", 0), 0u);

    // The refusals above leave the manager free, so this start succeeds on the same one.
    auto started = start({ std::string("synthetic:mic"), std::nullopt });
    ASSERT_TRUE(started) << wire_text(started.error());
    Json const j = to_json(*started);
    EXPECT_EQ(j["stream"].dump(), R"({"device_id":"synthetic:mic","device_name":"Mic","is_default_device":true,"channels":1,"sample_rate_hz":16000,"sample_format":"i16"})");
    EXPECT_EQ(j["stats"].size(), 21u);
    auto again = start({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, NativeCaptureErrorKind::AlreadyActive);
    EXPECT_EQ(wire_text(again.error()), "Native recording capture is already active.");
    // The refused second start leaves the running capture as it was.
    EXPECT_TRUE(recording_native_capture_status(manager())->active);
    stop();
}

TEST_F(Capture, NoDefaultDevice)
{
    // The microphone is there but is not marked as default, so a start that names no device has
    // nothing to fall back on.
    use_clip(clip_of(ramp(1600), 1, 16000), std::nullopt);
    auto refused = start({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NativeCaptureErrorKind::NoDefaultDevice);
    EXPECT_EQ(wire_text(refused.error()), "No default native input device is available.");
}

}
}
