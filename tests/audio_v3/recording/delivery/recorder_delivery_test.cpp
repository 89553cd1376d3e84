// The native road of a recording: the recorder (synthetic microphone) writes segments, the
// delivery worker (real pass, fake service with faults) uploads them while it records,
// declares the stop and removes the directory. Also a recording cut short by a crash: the
// start-up pass recovers it and the worker delivers what was on disk.
#include "audio_v3/recording/delivery/worker.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "audio_v3/recording/startup_purge.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "support/http_fake_service.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace nuvra::audio_v3::recording::delivery {
namespace {

using namespace std::chrono_literals;
using Json = support::json::Json;
namespace fs = std::filesystem;

constexpr char const* kClient = "client-e2e";

// The recorder's environment hands out its audio host as a unique_ptr, while the test must keep
// the same host to pump frames into it. This wrapper can be given away and destroyed freely,
// because it only holds a shared reference and forwards each call to the one synthetic host.
class SharedHost final : public platform::AudioHost {
public:
    explicit SharedHost(std::shared_ptr<platform::SyntheticHost> inner)
        : m_inner(std::move(inner))
    {
    }
    std::string_view name() const override { return m_inner->name(); }
    std::expected<std::vector<std::unique_ptr<platform::InputDevice>>, std::string> input_devices() override { return m_inner->input_devices(); }
    std::unique_ptr<platform::InputDevice> default_input_device() override { return m_inner->default_input_device(); }
    std::unique_ptr<platform::InputDevice> find(platform::DeviceId const& id) override { return m_inner->find(id); }

private:
    std::shared_ptr<platform::SyntheticHost> m_inner;
};

std::vector<std::int16_t> tone(std::size_t count)
{
    std::vector<std::int16_t> samples(count);
    // The modulo is taken before the narrowing cast, so values stay within -25000 to 24999 and
    // cannot overflow an int16. The pattern repeats every 50,000 samples, which does not divide a
    // 160,000-sample segment: segment 0 begins at -25000, segment 1 at 15000 and segment 2 at
    // 5000. Swapped segments therefore have different hashes.
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 379) % 50000) - 25000);
    return samples;
}

// What the store must hold for a 16 kHz mono input: the canonical conversion, cut in
// 320,000-byte segments.
std::vector<std::string> canonical_segments(std::vector<std::int16_t> const& samples)
{
    std::string pcm;
    for (auto sample : samples) {
        auto const s = recording_shared::f32_to_s16(std::clamp(static_cast<float>(sample) / 32768.0F, -1.0F, 1.0F));
        // Low byte first: a sample of -2 (0xFFFE) becomes the bytes FE FF.
        pcm += static_cast<char>(s & 0xFF);
        pcm += static_cast<char>((s >> 8) & 0xFF);
    }
    std::vector<std::string> out;
    // The last piece is whatever remains. 561,234 samples give 1,122,468 bytes, so three full
    // segments and one of 162,468 bytes. An exact multiple leaves no empty tail, and no samples
    // give no segments.
    for (std::size_t at = 0; at < pcm.size(); at += recording_shared::kSegmentBytes)
        out.push_back(pcm.substr(at, recording_shared::kSegmentBytes));
    return out;
}

class RecorderDeliveryTest : public nuvra::testing::FakeServiceTest {
protected:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // checked here before the fake service's origin is used.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(configure(config, { s_fake->origin(), "tok-SECRET-e2e", "0.5.2" }));
    }

    void use_clip(std::vector<std::int16_t> const& samples)
    {
        // With manual pacing the test decides when frames arrive, through pump() in feed(). The
        // clip is 16 kHz mono, the input format canonical_segments() assumes.
        m_host = std::make_shared<platform::SyntheticHost>(
            std::vector<platform::SyntheticDevice> { { .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<std::int16_t const>(samples), 1, 16000) } },
            platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall });
        RecorderEnvironment environment;
        // Each call builds a new wrapper around the same host, so frames pumped through m_host
        // reach whichever wrapper the recorder holds.
        environment.audio_host = [this] { return std::make_unique<SharedHost>(m_host); };
        recorder = std::make_unique<V3RecorderManager>(std::move(environment));
    }

    // Pushes frames in pieces of at most `chunk`, which must not be zero or the loop never
    // advances. The last piece is cut to what is left: 241,234 frames in chunks of 4,000 make 60
    // full pieces and one of 1,234.
    void feed(std::size_t frames, std::size_t chunk)
    {
        for (std::size_t done = 0; done < frames; done += chunk) {
            // Waits until the recorder reports room for a whole chunk, for about ten seconds at
            // least, then pumps regardless. If the recorder gives no figure, SIZE_MAX ends the
            // wait at once.
            for (int i = 0; i < 10000 && recorder->hand_over_free_frames().value_or(SIZE_MAX) < chunk; ++i)
                std::this_thread::sleep_for(1ms);
            m_host->pump(std::min(chunk, frames - done));
        }
    }

    std::unique_ptr<DeliveryWorkerManager> fast_worker()
    {
        auto env = WorkerEnvironment::system();
        // Only the waiting is shortened: a 5 s delay becomes 50 ms and a 2 s delay 20 ms. It still
        // listens on the stop channel, so a stop interrupts it, and the system pass stays in
        // place.
        env.wait = [](StopChannel& stop, std::chrono::milliseconds delay) { return stop.receive_for(delay / 100); };
        env.client_options = { std::chrono::seconds(5), 1024 * 1024, s_fake->settings() };
        return std::make_unique<DeliveryWorkerManager>(env);
    }

    bool eventually(std::function<bool()> done, std::chrono::seconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, so a condition met during the final sleep still
        // counts. It also means the condition is tested even with a zero limit.
        return done();
    }

    // Compares the service's view with the expected bytes: the confirmed indexes must be exactly 0
    // to n-1 in order, and each stored segment must hash the same as its local counterpart.
    void expect_delivered(std::string const& id, std::vector<std::string> const& segments)
    {
        auto view = s_fake->recording(id);
        Json indexes = Json::array();
        for (std::size_t i = 0; i < segments.size(); ++i)
            indexes.push_back(i);
        EXPECT_EQ(view["confirmed_segment_indexes"], indexes);
        for (auto const& segment : view["segments"]) {
            auto index = segment["index"].get<std::size_t>();
            // Guards the vector access below. A failure leaves this helper only, so the calling
            // test carries on with its next statement.
            ASSERT_LT(index, segments.size());
            EXPECT_EQ(segment["sha256"], nuvra::testing::sha256_hex(segments[index])) << "segment " << index << " differs";
        }
        EXPECT_EQ(view["uploads_after_confirmation"], Json::object());
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    }

    nuvra::testing::FakeApp app;
    recording_shared::ConfigManager config;
    ServerDisavowal disavowal;
    std::unique_ptr<V3RecorderManager> recorder;

private:
    std::shared_ptr<platform::SyntheticHost> m_host;
};

TEST_F(RecorderDeliveryTest, SegmentsAreDeliveredWhileRecordingAndTheDirectoryGoesAfterStop)
{
    std::string const id = "rec-e2e-live";
    auto const samples = tone(35 * 16000 + 1234);
    use_clip(samples);
    s_fake->declare(id, kClient);
    // Roughly three requests in ten get a 503, whatever their path, so the delivery below has to
    // succeed through retries.
    s_fake->fault(Json { { "match", { { "pathPrefix", "/" } } }, { "probability", 0.3 }, { "action", { { "status", 503 }, { "json", Json::object() } } } });

    auto started = recorder->start(app, { .recording_id = id });
    ASSERT_TRUE(started) << wire_text(started.error());
    // The context goes in after the recording exists and before the worker starts, so the first
    // pass already finds the session and client ids.
    ASSERT_TRUE(audio_v3_recording_set_delivery_context(app, id, "session-e2e", kClient));
    auto worker = fast_worker();
    ASSERT_TRUE(worker_start(app, *worker, config, disavowal));

    // Two segments' worth, then wait until the worker has delivered them while recording.
    feed(20 * 16000, 4000);
    ASSERT_TRUE(eventually([&] { return s_fake->recording(id)["confirmed_segment_indexes"].size() == 2; })) << s_fake->recording(id).dump();
    // Taken while the recording is live, because its later disappearance is the sign that delivery
    // has finished.
    auto dir = *recording_dir_path(app, id);
    EXPECT_TRUE(fs::exists(dir / kManifestFileName));
    EXPECT_GT(s_fake->recording(id)["heartbeats"].get<int>(), 0);

    feed(samples.size() - 20 * 16000, 4000);
    ASSERT_TRUE(recorder->stop());
    ASSERT_TRUE(eventually([&] { return !fs::exists(dir); })) << s_fake->recording(id).dump();
    expect_delivered(id, canonical_segments(samples));
    EXPECT_EQ(s_fake->recording(id)["status"], "completed");
    // Finishing a recording does not end the worker; it stays active for the next one.
    auto snap = worker_status(*worker);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->active);
}

TEST_F(RecorderDeliveryTest, ACrashedRecordingIsRecoveredAndDelivered)
{
    std::string const id = "rec-e2e-crash";
    // 25 s make 800,000 bytes: two full segments and a third of 160,000 bytes that never fills up.
    auto const samples = tone(25 * 16000);
    use_clip(samples);
    s_fake->declare(id, kClient);
    ASSERT_TRUE(recorder->start(app, { .recording_id = id }));
    ASSERT_TRUE(audio_v3_recording_set_delivery_context(app, id, "session-e2e", kClient));
    feed(samples.size(), 4000);
    auto dir = *recording_dir_path(app, id);
    // Segments 0 and 1 are complete on disk while the recording still runs.
    ASSERT_TRUE(eventually([&] { return list_segment_files_in_dir(dir)->size() == 2; }));

    // The process dies here: what is on disk is the ground truth. Copy the folder as it
    // stands into a second app's store, the way the next start finds it.
    nuvra::testing::FakeApp restarted;
    auto crashed = *recording_dir_path(restarted, id);
    // Only the parent is created, since the recursive copy makes the recording's own folder.
    fs::create_directories(crashed.parent_path());
    fs::copy(dir, crashed, fs::copy_options::recursive);
    // The copy must be taken before this cancel, so that it keeps the state of an interrupted
    // recording. The check below confirms that its manifest still says Recording.
    ASSERT_TRUE(recorder->cancel());
    ASSERT_EQ(read_manifest(crashed)->value().status, RecordingStatus::Recording);

    // Zero means nothing was purged: the folder is kept and its manifest changes from Recording to
    // Stopped with the two segments found, which lets the worker declare and deliver it.
    EXPECT_EQ(purge_orphan_recordings(restarted), 0u);
    auto recovered = read_manifest(crashed)->value();
    EXPECT_EQ(recovered.status, RecordingStatus::Stopped);
    EXPECT_EQ(recovered.segment_count, 2u);

    auto worker = fast_worker();
    ASSERT_TRUE(worker_start(restarted, *worker, config, disavowal));
    ASSERT_TRUE(eventually([&] { return !fs::exists(crashed); })) << s_fake->recording(id).dump();
    auto segments = canonical_segments(samples);
    segments.resize(2); // the third was still in the writer when the process died
    expect_delivered(id, segments);
    // The lost tail is not silent: the service must hold exactly one incident that reports the
    // data loss.
    auto incidents = s_fake->recording(id)["incidents"];
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0]["code"], "tauri_capture_data_loss");
}

}
}
