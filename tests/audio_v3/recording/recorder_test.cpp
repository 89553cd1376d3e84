/*
 * Drives the recorder with a synthetic microphone whose audio moves only when a test pumps it, and
 * checks the segments, manifest, status and messages that result. The fixture builds one manager
 * on first use and gives it a forwarding host, a clock the tests advance by hand and a gate that
 * can hold the disk writer before a buffer. Audio goes from the pump through a bounded hand-over
 * to the writer, so closing the gate fills the hand-over and makes later callbacks drop. The
 * hand-over size must be chosen before the first use of the manager, while the device may be
 * replaced between starts.
 */
#include "recording_shared/format.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "recording_shared/store_failure.hpp"
#include "recording_shared/store_file_system.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/gate.hpp"
#include "test_support/log_capture.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace nuvra::audio_v3::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::AudioClip;
using platform::SyntheticDevice;
using platform::SyntheticHost;

using nuvra::testing::Gate;
using nuvra::testing::ramp;

class Recorder : public ::testing::Test {
protected:
    void use_devices(std::vector<SyntheticDevice> devices, std::optional<std::size_t> default_index = 0)
    {
        // Replaces the host but not the manager, whose factory looks the host up at each call, so
        // the next start sees the new devices. Manual pacing means nothing is delivered until a
        // test pumps.
        m_host = std::make_shared<SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, default_index);
    }

    void use_clip(AudioClip clip, platform::SyntheticDeviceFaults faults = {})
    {
        std::vector<SyntheticDevice> devices;
        devices.push_back(SyntheticDevice { .native_name = "mic", .display_name = "Mic", .clip = std::move(clip), .faults = std::move(faults) });
        use_devices(std::move(devices));
    }

    V3RecorderManager& manager()
    {
        // Built on the first call so that a test can set the hand-over size first; a change after
        // that has no effect on the manager.
        if (!m_manager) {
            RecorderEnvironment environment;
            // The manager gets a host object of its own to destroy, while the test keeps the
            // shared synthetic one to pump and to make fail.
            environment.audio_host = [this] { return std::make_unique<platform::testing::ForwardingHost>(m_host); };
            // Time stands still unless a test advances it, so the limits on silence can be checked
            // to the millisecond without waiting.
            environment.now = [this] { return m_epoch + std::chrono::milliseconds(m_offset_ms.load()); };
            // Runs on the writer's side before it takes a buffer. With the gate closed the writer
            // stays there, as it would behind a stalled disk, and the hand-over does not drain.
            environment.writer_hooks.before_buffer = [this] { m_gate.pass(); };
            environment.hand_over_frames = m_hand_over_frames;
            m_manager = std::make_unique<V3RecorderManager>(std::move(environment));
        }
        return *m_manager;
    }

    std::expected<V3RecorderStatus, RecorderStartError> start(std::string id = "rec-1", std::optional<std::string> device = std::nullopt)
    {
        return manager().start(app, { .recording_id = std::move(id), .device_id = std::move(device) });
    }

    // Pumps `frames` in callbacks of `chunk`, never faster than the writer frees buffers.
    void feed(std::size_t frames, std::size_t chunk)
    {
        // The last round pumps what is left: 144000 frames in callbacks of 4096 make 35 full ones
        // and one of 640.
        for (std::size_t done = 0; done < frames; done += chunk) {
            // Waits until the hand-over has room for the whole callback, which would otherwise be
            // dropped. When no free count is available, the fallback is large enough to end the
            // wait at once. After about ten seconds it pumps anyway, so a stuck writer shows up as
            // lost buffers and not as a test that hangs.
            for (int i = 0; i < 10000 && manager().hand_over_free_frames().value_or(frames) < std::min(chunk, frames - done); ++i)
                std::this_thread::sleep_for(1ms);
            m_host->pump(std::min(chunk, frames - done));
        }
    }

    std::filesystem::path dir(std::string const& id = "rec-1") { return *recording_dir_path(app, id); }
    RecordingManifest manifest(std::string const& id = "rec-1") { return read_manifest(dir(id)).value().value(); }
    void advance(std::chrono::milliseconds by) { m_offset_ms += by.count(); }

    nuvra::testing::FakeApp app;
    // Room for eight of the largest callbacks the tests pump; a test that stalls the writer
    // sets a smaller one (before the first start) so that a full hand-over is quick to show.
    std::size_t m_hand_over_frames = 8 * 4096;
    std::shared_ptr<SyntheticHost> m_host;
    Gate m_gate;
    ServerDisavowal disavowal;

private:
    Clock::time_point const m_epoch = Clock::now();
    std::atomic<std::int64_t> m_offset_ms { 0 };
    // Declared last so that it is destroyed first: its callbacks use the gate, the clock offset
    // and the host above, which must outlive it.
    std::unique_ptr<V3RecorderManager> m_manager;
};

// Input that already has the stored rate and channel count, so stored samples and segment sizes
// can be worked out exactly from the clip.
AudioClip mono16k(std::vector<std::int16_t> const& samples)
{
    return AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 16000);
}

TEST_F(Recorder, TwentyFiveSecondsGiveThreeSegmentsOfTheCanonicalAudio)
{
    auto const samples = ramp(25 * 16000);
    use_clip(mono16k(samples));
    auto started = start();
    ASSERT_TRUE(started) << wire_text(started.error());
    EXPECT_EQ(*started, (V3RecorderStatus { .active = true }));
    feed(samples.size(), 4000);
    auto folder = manager().stop();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir().string());

    auto segments = list_segment_files_in_dir(dir());
    ASSERT_TRUE(segments);
    // A segment holds ten seconds: 160000 samples of two bytes plus the 44-byte header give
    // 320044. The remaining five seconds give 160044, written when the recording stops.
    EXPECT_EQ(*segments, (std::vector<SegmentFile> { { 0, 320044 }, { 1, 320044 }, { 2, 160044 } }));
    auto const m = manifest();
    EXPECT_EQ(m.status, RecordingStatus::Stopped);
    EXPECT_EQ(m.segment_count, 3U);
    EXPECT_EQ(m.lost_buffer_count, 0U);
    EXPECT_EQ(m.lost_segment_count, 0U);

    std::vector<std::uint8_t> expected;
    for (auto sample : samples) {
        // The expected bytes take the path of the recorder's samples: scaled to a float by 32768,
        // clamped, then converted back to 16 bits. The raw input is not used, as the round trip
        // need not return the same number. The low byte is stored first.
        auto const s = recording_shared::f32_to_s16(std::clamp(static_cast<float>(sample) / 32768.0F, -1.0F, 1.0F));
        expected.push_back(static_cast<std::uint8_t>(s & 0xFF));
        expected.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    std::vector<std::uint8_t> pcm;
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto file = read_segment_file_in_dir(dir(), i);
        ASSERT_TRUE(file);
        // The header must describe the payload that is really in the file, so it is rebuilt from
        // the file's size and compared byte by byte.
        auto const header = recording_shared::WavSegmentHeader::bytes_for(file->size() - 44);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), file->begin()));
        pcm.insert(pcm.end(), file->begin() + 44, file->end());
    }
    EXPECT_TRUE(pcm == expected) << "the stored audio differs from the canonical conversion of the input";
}

TEST_F(Recorder, StereoFloatInputIsMixedAndResampled)
{
    std::vector<float> samples;
    for (int i = 0; i < 48000 * 3; ++i) {
        // The two channels differ, so taking one of them alone would give 0.75 or -0.25 and not
        // the mean of 0.25 checked below.
        samples.push_back(0.75F);
        samples.push_back(-0.25F);
    }
    use_clip(AudioClip::from_samples(std::span<float const>(samples), 2, 48000));
    ASSERT_TRUE(start());
    feed(48000 * 3, 4096);
    ASSERT_TRUE(manager().stop());
    auto file = read_segment_file_in_dir(dir(), 0);
    ASSERT_TRUE(file);
    // Three seconds at 16 kHz of the channels' mean, 0.25.
    EXPECT_NEAR(static_cast<double>(file->size() - 44), 3 * 32000.0, 64.0);
    // The byte offset of the sample at 1.5 seconds, 44 + 48000. The middle lies far from both
    // ends, where a resampler may still be settling, and the offset is even, so it falls on a low
    // byte.
    std::size_t const middle = 44 + 16000 * 2 * 3 / 2;
    std::int16_t const value = static_cast<std::int16_t>((*file)[middle] | ((*file)[middle + 1] << 8));
    // The expected value is about 8192; the margin of 40 allows for resampling and rounding.
    EXPECT_NEAR(value, 0.25 * 32767, 40);
}

TEST_F(Recorder, StopRightAfterStartLeavesAnEmptyStoppedRecording)
{
    use_clip(mono16k(ramp(16000)));
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager().stop());
    auto const m = manifest();
    EXPECT_EQ(m.status, RecordingStatus::Stopped);
    // With no audio delivered, no segment is made: a file holding just a header would be wrong
    // here.
    EXPECT_EQ(m.segment_count, 0U);
    EXPECT_TRUE(list_segment_files_in_dir(dir())->empty());
}

TEST_F(Recorder, OversizedCallbackIsDroppedWholeAndCounted)
{
    nuvra::testing::LogCapture logs;
    use_clip(mono16k(ramp(60000)));
    ASSERT_TRUE(start());
    // The default hand-over has room for 32768 frames, so this callback is refused for its own
    // size and not for lack of space. None of it is kept, not even the part within the limit.
    m_host->pump(20000);
    m_host->pump(16384); // the largest accepted
    ASSERT_TRUE(manager().stop());
    auto const m = manifest();
    EXPECT_EQ(m.lost_buffer_count, 1U);
    EXPECT_EQ(m.segment_count, 1U);
    // Exactly the second callback: 16384 samples, with nothing of the first before them.
    EXPECT_EQ(list_segment_files_in_dir(dir())->at(0).byte_size, 44U + 16384 * 2);
    auto const messages = logs.messages(spdlog::level::warn);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "audio_v3 session recording dropped 1 audio buffer(s) (disk writer fell behind)."), messages.end());
}

TEST_F(Recorder, WithTheDiskStalledACallbackThatFindsTheHandOverFullIsDroppedAndStopWaitsForTheWriter)
{
    nuvra::testing::LogCapture logs;
    use_clip(mono16k(ramp(16000)));
    m_hand_over_frames = 800; // eight callbacks of 100 frames fill it
    ASSERT_TRUE(start());
    // Closed before the first pump, so the writer cannot free any room and the outcome does not
    // depend on timing.
    m_gate.close();
    for (int i = 0; i < 9; ++i)
        m_host->pump(100); // returns at once every time: nothing waits for the writer
    EXPECT_EQ(manager().hand_over_free_frames(), 0U);
    // One lost callback of 100 frames is 0.00625 s, shown as 0.1.
    EXPECT_EQ(manager().level(disavowal)->lost_seconds, 0.1) << "100 frames at 16 kHz, rounded up";
    // Asking again gives the same figure: reading the level neither clears the loss nor adds to
    // it.
    EXPECT_EQ(manager().level(disavowal)->lost_seconds, 0.1);
    // Said once, as the loss began, while the writer is still held.
    std::vector<std::string> began;
    for (auto const& message : logs.messages(spdlog::level::warn))
        if (message.starts_with("audio_v3 session recording rec-1 is losing audio"))
            began.push_back(message);
    // The status has been read twice by now, and still there is one message for the loss.
    ASSERT_EQ(began.size(), 1U);
    EXPECT_TRUE(began[0].starts_with("audio_v3 session recording rec-1 is losing audio (0.1 s so far): the disk writer has taken no audio for "))
        << began[0];
    EXPECT_TRUE(began[0].ends_with(" s (hand-over of 0.05 s).")) << began[0] << " (800 frames at 16 kHz)";

    // The gate has to be opened from another thread because the stop below blocks this one until
    // the writer is through.
    std::thread disk([&] {
        std::this_thread::sleep_for(100ms);
        m_gate.open();
    });
    auto const before = Clock::now();
    ASSERT_TRUE(manager().stop());
    // Slightly less than the 100 ms the gate stays closed, since the other thread may start its
    // sleep before the clock is read here.
    EXPECT_GE(Clock::now() - before, 90ms);
    disk.join();
    auto const m = manifest();
    EXPECT_EQ(m.status, RecordingStatus::Stopped);
    EXPECT_EQ(m.lost_buffer_count, 1U);
    // The eight callbacks that were accepted are all written, 800 samples, even though the stop
    // was asked for while the writer was held.
    EXPECT_EQ(list_segment_files_in_dir(dir())->at(0).byte_size, 44U + 800 * 2);
}

// What a crash right after a segment file is renamed into place would leave: the manifest
// as it is at that moment.
class ManifestAtSegmentRename : public recording_shared::StoreFileSystem {
public:
    explicit ManifestAtSegmentRename(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {
    }
    // Does the real rename and then reads the manifest before returning, so it sees what is on
    // disk before the caller can take its next step. Renames to other names pass through
    // unobserved.
    int rename(char const* from, char const* to) override
    {
        int const rc = recording_shared::StoreFileSystem::rename(from, to);
        if (rc == 0 && std::filesystem::path(to).filename() == "000000.wav") {
            auto manifest = read_manifest(m_dir);
            // Keeps the loss count at that moment, or -2 if the manifest was absent or unreadable.
            lost_buffers.store(manifest && *manifest ? static_cast<std::int64_t>((*manifest)->lost_buffer_count) : -2);
        }
        return rc;
    }
    // Stays at -1 if the first segment was never renamed into place, so each way of failing has
    // its own number.
    std::atomic<std::int64_t> lost_buffers { -1 };

private:
    std::filesystem::path m_dir;
};

// A recording the process dies in is never stopped: what its manifest says is all the
// delivery will ever tell the service about its losses.
TEST_F(Recorder, ABufferDroppedWhileRecordingIsCountedBeforeTheSegmentWithTheGapIsOnDisk)
{
    use_clip(mono16k(ramp(16000 * 25)));
    ManifestAtSegmentRename crash_point(dir());
    // Declared after the layer it installs, so it is taken down first and the store never calls an
    // object that is gone.
    recording_shared::ScopedStoreFileSystem layer { crash_point };
    m_hand_over_frames = 800; // eight callbacks of 100 frames fill it
    ASSERT_TRUE(start());
    m_gate.close();
    for (int i = 0; i < 9; ++i)
        m_host->pump(100); // the ninth finds no room
    m_gate.open();
    // With the 800 frames already accepted this makes 160800: one full segment of 160000 and 800
    // frames left for the second. Each callback is as large as the whole hand-over, so the feed
    // waits for it to be empty every time and drops nothing more.
    feed(16000 * 10, 800); // enough for the first segment
    bool cut = false;
    for (int i = 0; i < 2000 && !cut; ++i) {
        // The manifest is read while the recording runs. The segment count is the sign that the
        // first segment is finished, with a limit of about four seconds.
        cut = manifest().segment_count == 1;
        if (!cut)
            std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(cut);
    auto const running = manifest();
    EXPECT_EQ(running.status, RecordingStatus::Recording);
    EXPECT_EQ(running.lost_buffer_count, 1U) << "a crash now would leave the gap in segment 0 uncounted";

    // The stop counts the same drop once, not again.
    ASSERT_TRUE(manager().stop());
    // Two separate moments are checked: above, the manifest once it lists the segment; here, the
    // manifest as the file got its final name. The second comes first in time and shows that the
    // loss is saved before the audio that follows the gap.
    EXPECT_EQ(crash_point.lost_buffers.load(), 1) << "a crash right after segment 0 was placed would leave the gap uncounted";
    auto const stopped = manifest();
    EXPECT_EQ(stopped.status, RecordingStatus::Stopped);
    EXPECT_EQ(stopped.lost_buffer_count, 1U);
    // The second segment holds the 800 frames left over, written by the stop.
    EXPECT_EQ(stopped.segment_count, 2U);
}

TEST_F(Recorder, CancelDuringASlowDiskNeverFinalizesAsStopped)
{
    nuvra::testing::LogCapture logs;
    use_clip(mono16k(ramp(16000 * 12)));
    ASSERT_TRUE(start());
    feed(16000 * 11, 4000);
    // One segment is on disk once the writer has caught up.
    for (int i = 0; i < 1000 && list_segment_files_in_dir(dir())->empty(); ++i)
        std::this_thread::sleep_for(2ms);
    // Audio is left waiting at the held writer, so the cancel arrives with work still unfinished.
    // That is where a late write could bring back a segment or mark the recording as stopped.
    m_gate.close();
    m_host->pump(4000);
    std::thread disk([&] {
        std::this_thread::sleep_for(50ms);
        m_gate.open();
    });
    auto folder = manager().cancel();
    disk.join();
    ASSERT_TRUE(folder);
    EXPECT_EQ(manifest().status, RecordingStatus::Cancelled);
    EXPECT_TRUE(list_segment_files_in_dir(dir())->empty());
    auto const messages = logs.messages(spdlog::level::info);
    // In all 180000 frames, 11.25 s, were accepted: the full first segment and the 1.25 s after
    // it. The count of two shows that this remainder is removed as well.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "audio_v3 session recording cancel: 2 segment file(s) deleted."), messages.end());
}

TEST_F(Recorder, LevelReportsLivenessInvalidationAndTheLevel)
{
    std::vector<std::int16_t> const loud(16000, 16384); // a level of 0.5
    use_clip(mono16k(loud));
    // Read before any start: the status is available with no recording running. Comparing the text
    // also fixes the names, their order and the form of the numbers.
    EXPECT_EQ(support::json::dump(to_json(*manager().level(disavowal))), R"({"active":false,"level":0.0,"capture_lost":false,"server_invalidated":false,"storage_failing":false,"service_unreachable":false,"lost_seconds":0.0})");
    ASSERT_TRUE(start());
    m_host->pump(1600);
    auto status = manager().level(disavowal);
    EXPECT_TRUE(status->active);
    EXPECT_FLOAT_EQ(status->level, 0.5F);
    EXPECT_FALSE(status->capture_lost);

    // Exactly five seconds without a callback still counts as alive; going past that is a loss.
    // The next callback clears it, so a silent spell is not final.
    advance(5000ms);
    EXPECT_FALSE(manager().level(disavowal)->capture_lost);
    advance(100ms);
    EXPECT_TRUE(manager().level(disavowal)->capture_lost);
    m_host->pump(1600);
    EXPECT_FALSE(manager().level(disavowal)->capture_lost);

    // The first call records the disavowal and the second reports that it was already known.
    EXPECT_TRUE(disavowal.disavow("rec-1"));
    EXPECT_FALSE(disavowal.disavow("rec-1"));
    EXPECT_TRUE(manager().level(disavowal)->server_invalidated);

    // A stream error counts as a loss straight away: the clock has not moved since the last
    // callback.
    m_host->fail_streams("device unplugged");
    EXPECT_TRUE(manager().level(disavowal)->capture_lost);
    ASSERT_TRUE(manager().stop());

    ASSERT_TRUE(start("rec-2"));
    // The disavowal named rec-1 and must not carry over to the recording that follows.
    EXPECT_FALSE(manager().level(disavowal)->server_invalidated);
    ASSERT_TRUE(manager().stop());
}

TEST_F(Recorder, AStreamThatNeverDeliversIsLostAfterFiveSeconds)
{
    use_clip(mono16k(ramp(16000)));
    ASSERT_TRUE(start());
    // With no callback to measure from, the five seconds run from the start.
    advance(5001ms);
    EXPECT_TRUE(manager().level(disavowal)->capture_lost);
    ASSERT_TRUE(manager().stop());
}

TEST_F(Recorder, TheRunningRecordingCannotBeDiscardedAndAFolderThatVanishesMakesStorageFail)
{
    use_clip(mono16k(ramp(16000 * 45)));
    ASSERT_TRUE(start());
    // The running recording is recognised by its id, and the refusal comes before anything is
    // deleted. An id that does not exist is accepted by the next discard, which has nothing to
    // remove.
    EXPECT_EQ(audio_v3_recorder_discard_recording(app, manager(), "rec-1").error(),
        "Cannot discard the recording that is running; stop or cancel it first.");
    EXPECT_TRUE(std::filesystem::exists(dir() / "manifest.json"));
    ASSERT_TRUE(audio_v3_recorder_discard_recording(app, manager(), "another")) << "only the running one is refused";

    // The folder taken away behind the recorder's back: every write fails.
    std::filesystem::remove_all(dir());
    // Three full segments and one second more, so several writes are tried and fail. The
    // microphone keeps delivering meanwhile; trouble with storage does not end the recording.
    feed(16000 * 31, 4000);
    bool failing = false;
    for (int i = 0; i < 2000 && !failing; ++i) {
        failing = manager().level(disavowal)->storage_failing;
        if (!failing)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(failing);

    // The folder back: the next segment is written and storage is healthy again.
    std::filesystem::create_directories(dir());
    // Brings the total to 41 seconds, which completes the segment ending at 40. That one
    // successful write is what clears the flag, so a passing fault does not mark the rest of the
    // recording.
    feed(16000 * 10, 4000);
    for (int i = 0; i < 2000 && failing; ++i) {
        failing = manager().level(disavowal)->storage_failing;
        if (failing)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(failing);
    ASSERT_TRUE(manager().stop());
}

TEST_F(Recorder, StartFailuresLeaveNoAudioAndFreeTheMicrophone)
{
    auto const samples = ramp(100);
    // Each case breaks one step of the start: the device choice, its configuration, building the
    // stream or starting it. The kind tells callers which step failed, and the text is what the
    // page is shown.
    struct Case {
        char const* name;
        AudioClip clip;
        platform::SyntheticDeviceFaults faults;
        std::optional<std::string> device;
        RecorderStartErrorKind kind;
        std::string error;
    };
    std::vector<std::uint8_t> const u8(8, 0x80);
    std::vector<Case> cases;
    cases.push_back({ "zero channels", { .config = { 0, 16000, platform::SampleFormat::I16 }, .data = {} }, {}, std::nullopt, RecorderStartErrorKind::ZeroChannels, "Input device reports zero channels." });
    cases.push_back({ "zero rate", { .config = { 1, 0, platform::SampleFormat::I16 }, .data = {} }, {}, std::nullopt, RecorderStartErrorKind::ZeroSampleRate, "Input device reports a zero sample rate." });
    cases.push_back({ "unsupported format", { .config = { 1, 8000, platform::SampleFormat::U8 }, .data = std::vector<std::byte>(8) }, {}, std::nullopt, RecorderStartErrorKind::UnsupportedFormat, "Unsupported sample format: u8" });
    cases.push_back({ "config unreadable", mono16k(samples), { .default_config = "gone" }, std::nullopt, RecorderStartErrorKind::InputConfigUnreadable, "Failed to read input config: gone" });
    cases.push_back({ "build fails", mono16k(samples), { .build = "busy" }, std::nullopt, RecorderStartErrorKind::StreamBuildFailed, "Failed to build input stream: busy" });
    cases.push_back({ "play fails", mono16k(samples), { .play = "denied" }, std::nullopt, RecorderStartErrorKind::StreamStartFailed, "Failed to start input stream: denied" });
    // This id lacks the host's prefix and is rejected as malformed; the next is well formed but
    // names a device that is not there. The texts differ, the kind is the same.
    cases.push_back({ "not an id", mono16k(samples), {}, "usb", RecorderStartErrorKind::Device, "Selected input device id is invalid or stale: expected `synthetic:<device name>`, got `usb`" });
    cases.push_back({ "unplugged id", mono16k(samples), {}, "synthetic:usb", RecorderStartErrorKind::Device, "Selected input device is unavailable." });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one manager and one recording id. A failed start that left the manager
        // active or a folder behind would make the following case fail with another error.
        use_clip(c.clip, c.faults);
        auto started = start("rec-x", c.device);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_EQ(wire_text(started.error()), c.error);
        EXPECT_FALSE(std::filesystem::exists(dir("rec-x")));
        EXPECT_EQ(m_host->live_streams(), 0U);
        // Claiming succeeds only if the failed start gave the microphone back. The claim ends with
        // this round of the loop, before the next start needs it.
        auto lease = shared::CaptureLease::claim();
        EXPECT_TRUE(lease) << "the failed start kept the microphone";
    }
}

// The page attached the recording before starting it and the stream then failed: the
// directory keeps delivery.json and reads "cancelled" with no segment, so the delivery
// pass tells the service and removes it (a directory without a manifest would stay for ever).
TEST_F(Recorder, AFailedStartOfAnAttachedRecordingLeavesItCancelled)
{
    // One fault strikes before a stream exists and the other after it was built, so both ways out
    // of a failed start must leave the same state.
    for (auto faults : { platform::SyntheticDeviceFaults { .build = "busy" }, platform::SyntheticDeviceFaults { .play = "denied" } }) {
        std::filesystem::remove_all(dir("rec-a"));
        use_clip(mono16k(ramp(100)), faults);
        // Setting the context creates the folder before the start. A failed start may therefore
        // not remove it as it does for an unattached recording, or the context would be lost.
        ASSERT_TRUE(audio_v3_recording_set_delivery_context(app, "rec-a", "session-uuid", "client-1"));
        ASSERT_FALSE(start("rec-a"));
        auto m = manifest("rec-a");
        EXPECT_EQ(m.status, RecordingStatus::Cancelled);
        EXPECT_EQ(m.segment_count, 0U);
        auto listed = audio_v3_recorder_list_segments(app, "rec-a");
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(read_delivery_context(dir("rec-a")).value().has_value());
    }
}

TEST_F(Recorder, StartRefusalsThatTouchNothing)
{
    use_clip(mono16k(ramp(100)));
    {
        // Stands in for another user of the microphone. The enclosing block releases it, which
        // lets the start below succeed.
        auto dictation = shared::CaptureLease::claim();
        ASSERT_TRUE(dictation);
        EXPECT_EQ(wire_text(start().error()), "capture_busy");
        EXPECT_FALSE(std::filesystem::exists(dir()));
    }
    ASSERT_TRUE(start());
    // The id is new, so the refusal is due to the recording in progress alone.
    EXPECT_EQ(wire_text(start("rec-2").error()), "A session recording is already active.");
    ASSERT_TRUE(manager().stop());
    EXPECT_EQ(manager().stop().error(), "No session recording is active.");
    EXPECT_EQ(manager().cancel().error(), "No session recording is active.");
    // The finished recording still has its folder, and starting again under its id must not
    // overwrite it.
    EXPECT_EQ(wire_text(start().error()), "A recording with this id already exists.");

    use_devices({}, std::nullopt);
    EXPECT_EQ(wire_text(start("rec-3").error()), "No default input device is available.");
}

// The recordings folder cannot be read (a file stands where the store's root should be): a
// storage failure, told by the store's own text, not the microphone's.
TEST_F(Recorder, AStartTheStoreRefusesIsAStorageFailure)
{
    use_clip(mono16k(ramp(100)));
    // The root's own parent must exist before a file can be made in its place. The stream is a
    // temporary, closed at the end of its statement, so the file is complete before the start
    // looks at it.
    auto root = dir().parent_path();
    std::filesystem::create_directories(root.parent_path());
    std::ofstream(root) << "not a folder";
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RecorderStartErrorKind::Storage);
    // For a storage failure the text sent out is the detail itself, with no microphone wording put
    // in front.
    EXPECT_EQ(wire_text(started.error()), started.error().detail);
    EXPECT_TRUE(wire_text(started.error()).starts_with(recording_shared::lead_of(recording_shared::StoreFailure::RecordingDirUnreadable)))
        << wire_text(started.error());
    EXPECT_TRUE(shared::CaptureLease::claim()) << "the failed start kept the microphone";
}

TEST_F(Recorder, PoisonedLockFailsEveryManagerCommand)
{
    use_clip(mono16k(ramp(100)));
    // After this, each command returns the error as a value, the status included; none of them
    // throws or goes on with state that may be half changed.
    manager().poison_for_test();
    EXPECT_EQ(wire_text(start().error()), "Session recorder lock poisoned.");
    EXPECT_EQ(manager().stop().error(), "Session recorder lock poisoned.");
    EXPECT_EQ(manager().cancel().error(), "Session recorder lock poisoned.");
    EXPECT_EQ(manager().level(disavowal).error(), "Session recorder lock poisoned.");
}

TEST_F(Recorder, StoreCommandsWorkOnAnyRecording)
{
    use_clip(mono16k(ramp(16000 * 2)));
    ASSERT_TRUE(start());
    feed(16000 * 2, 4000);
    ASSERT_TRUE(manager().stop());

    auto listed = audio_v3_recorder_list_segments(app, "rec-1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    auto bytes = audio_v3_recorder_read_segment(app, "rec-1", 0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 44U + 64000);
    // Looking for the prefix at position 0 makes this a test of how the text begins; the rest
    // depends on the system's own message.
    EXPECT_EQ(audio_v3_recorder_read_segment(app, "rec-1", 7).error().rfind("Failed to read segment 7: ", 0), 0U);
    ASSERT_TRUE(audio_v3_recording_set_delivery_context(app, "rec-1", "session-uuid", "client-1"));
    EXPECT_EQ(read_delivery_context(dir())->value(), (DeliveryContext { "session-uuid", "client-1" }));
    EXPECT_EQ(audio_v3_recorder_list_segments(app, "../etc").error(), "Invalid recording id: forbidden characters.");
    ASSERT_TRUE(audio_v3_recorder_discard_recording(app, manager(), "rec-1"));
    EXPECT_FALSE(std::filesystem::exists(dir()));
    // A recording that is gone lists as empty and not as an error, so a caller can ask after a
    // discard without special care.
    EXPECT_TRUE(audio_v3_recorder_list_segments(app, "rec-1")->empty());
}

TEST_F(Recorder, ADeliveryContextThatMakesNoSenseIsRefusedAndNothingIsWritten)
{
    struct Case {
        std::string session;
        std::string client;
        std::string error;
    };
    // The explicit length keeps the zero byte inside the text; without it the string would end at
    // "sess" and be accepted. The limit is tried at 129 bytes, one too many, and far above it.
    Case const cases[] = {
        { "", "client-1", "Invalid session uuid: empty or blank." },
        { "   \t", "client-1", "Invalid session uuid: empty or blank." },
        { "session", "", "Invalid client instance id: empty or blank." },
        { std::string("sess\0ion", 8), "client-1", "Invalid session uuid: control characters." },
        { "session", "client\n1", "Invalid client instance id: control characters." },
        { std::string(10 * 1024 * 1024, 'a'), "client-1", "Invalid session uuid: longer than 128 bytes." },
        { "session", std::string(129, 'c'), "Invalid client instance id: longer than 128 bytes." },
    };
    for (auto const& c : cases) {
        auto set = audio_v3_recording_set_delivery_context(app, "rec-ctx", c.session, c.client);
        ASSERT_FALSE(set) << c.error;
        EXPECT_EQ(set.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir("rec-ctx"))) << "no folder is made for a refused context";
    // Exactly 128 bytes is still accepted, so the limit is inclusive. The same recording id works
    // after all the refusals.
    ASSERT_TRUE(audio_v3_recording_set_delivery_context(app, "rec-ctx", std::string(128, 's'), "6c1f0f0e-8a0e-4b7e-9f51-1d3b6f0c2a11"));
}

TEST(RecorderOptions, ReadsTheStartOptions)
{
    // A null device reads the same as a missing one, meaning the default microphone, and an
    // unknown member is ignored.
    auto options = support::wire::read<V3RecorderStartOptions>(support::json::parse(R"({"recording_id":"r1","device_id":null,"extra":1})").value());
    ASSERT_TRUE(options);
    EXPECT_EQ(options->recording_id, "r1");
    EXPECT_FALSE(options->device_id);
    EXPECT_EQ(support::wire::read<V3RecorderStartOptions>(support::json::parse(R"({"recording_id":"r1","device_id":"pulse:mic"})").value())->device_id, "pulse:mic");
    // The recording id has no default: without it the options do not read at all.
    EXPECT_FALSE(support::wire::read<V3RecorderStartOptions>(support::json::parse(R"({"device_id":"pulse:mic"})").value()));
}

}
}
