// The recorder on a real audio server: a private PulseAudio with a virtual microphone fed
// with synthesized speech, recorded through the commands, checked against the speech
// resampled by sox.

#include "audio_v3/microphone/input_devices.hpp"
#include "test_support/skips.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/pulse_daemon.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace nuvra::audio_v3::recording {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;

// Turns raw bytes into samples in the machine's own byte order. An odd last byte is left out,
// since the division rounds down and the copy is sized by the samples, not the bytes. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<std::int16_t> read_raw(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The real host, counting the frames its streams hand to the recorder: the test stops the
// recording once everything it fed has arrived, however slow the machine is.
class CountingDevice final : public platform::InputDevice {
public:
    CountingDevice(std::unique_ptr<platform::InputDevice> inner, std::shared_ptr<std::atomic<std::uint64_t>> frames)
        : m_inner(std::move(inner))
        , m_frames(std::move(frames))
    {
    }
    std::expected<std::string, std::string> id() const override { return m_inner->id(); }
    std::string name() const override { return m_inner->name(); }
    std::expected<platform::StreamConfig, std::string> default_input_config() const override { return m_inner->default_input_config(); }
    std::expected<std::vector<platform::ConfigRange>, std::string> supported_input_configs() const override { return m_inner->supported_input_configs(); }
    std::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(platform::StreamConfig const& config,
        platform::DataCallback on_data, platform::ErrorCallback on_error, platform::StreamOptions options) const override
    {
        // The closure holds its own share of the counter, so counting stays valid for as long as
        // the stream keeps the callback. The channel count is held at 1 or more because it is the
        // divisor below.
        auto counted = [on_data = std::move(on_data), frames = m_frames, channels = std::max<std::size_t>(config.channels, 1)](platform::InputSamples samples) {
            // The recorder gets the samples first and the count rises afterwards, so a total seen
            // by the test covers audio the recorder has already been handed. Counting first could
            // let the test stop the recording with the last callback still on its way.
            on_data(samples);
            // The span holds interleaved samples, so 960 samples of a stereo stream count as 480
            // frames. The release order pairs with the acquire load in the test's waiting loop.
            frames->fetch_add(std::visit([](auto span) { return span.size(); }, samples) / channels, std::memory_order_release);
        };
        // Errors bypass the counter: the recorder's own error callback goes to the real device, so
        // a lost stream is reported as it would be without this wrapper.
        return m_inner->build_input_stream(config, std::move(counted), std::move(on_error), options);
    }

private:
    std::unique_ptr<platform::InputDevice> m_inner;
    std::shared_ptr<std::atomic<std::uint64_t>> m_frames;
};

class CountingHost final : public platform::AudioHost {
public:
    explicit CountingHost(std::shared_ptr<std::atomic<std::uint64_t>> frames)
        : m_inner(platform::default_host())
        , m_frames(std::move(frames))
    {
    }
    std::string_view name() const override { return m_inner->name(); }
    std::expected<std::vector<std::unique_ptr<platform::InputDevice>>, std::string> input_devices() override
    {
        // A failed listing is returned with its error untouched; on success the devices are
        // replaced in place, keeping their order.
        auto devices = m_inner->input_devices();
        if (devices)
            for (auto& device : *devices)
                device = counted(std::move(device));
        return devices;
    }
    std::unique_ptr<platform::InputDevice> default_input_device() override { return counted(m_inner->default_input_device()); }
    std::unique_ptr<platform::InputDevice> find(platform::DeviceId const& id) override { return counted(m_inner->find(id)); }

private:
    std::unique_ptr<platform::InputDevice> counted(std::unique_ptr<platform::InputDevice> device) const
    {
        // A missing device must stay null. Wrapped, it would look like a present one and fail on
        // the first forwarded call.
        return device ? std::make_unique<CountingDevice>(std::move(device), m_frames) : nullptr;
    }
    std::unique_ptr<platform::AudioHost> m_inner;
    std::shared_ptr<std::atomic<std::uint64_t>> m_frames;
};

// Returns what the command prints on standard output, line ends included, which is why callers
// compare with text such as "16000\n". The exit status is not looked at: a command that cannot run
// gives an empty or different text, and the comparison fails on that.
std::string command_output(std::string const& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    return out;
}

// The best normalized correlation of `got` against `reference` over lags 0..max_lag.
double best_correlation(std::vector<std::int16_t> const& got, std::vector<std::int16_t> const& reference, std::size_t max_lag)
{
    // Starting at zero means that silence, or a signal that is inverted at every lag, scores 0 and
    // not a negative number.
    double best = 0;
    // The second condition keeps the unsigned subtraction below from wrapping when the recording
    // is shorter than the largest lag.
    for (std::size_t lag = 0; lag <= max_lag && lag < got.size(); ++lag) {
        double dot = 0, a = 0, b = 0;
        // Only the overlap is compared, and both energies are summed over that same stretch. A
        // short recording is therefore judged on what it has; the length is checked separately by
        // the caller.
        std::size_t const n = std::min(reference.size(), got.size() - lag);
        for (std::size_t i = 0; i < n; ++i) {
            double const x = got[lag + i];
            double const y = reference[i];
            dot += x * y;
            a += x * x;
            b += y * y;
        }
        // Silence on either side has no energy and would divide by zero. Dividing by both energies
        // makes the score independent of loudness: doubling one signal doubles the dot product and
        // the square root alike.
        if (a > 0 && b > 0)
            best = std::max(best, dot / std::sqrt(a * b));
    }
    return best;
}

TEST(RecorderOnPulseAudio, RecordsSpeechFromTheVirtualMicrophone)
{
    if (!PulseDaemon::installed())
        NUVRA_SKIP_ONLY_IF_ALLOWED("pulse", "pulseaudio is not installed: the recorder is not tested on a real server");
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("espeak-ng", "espeak-ng is not installed: no speech to record");
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("sox", "sox is not installed: no speech to record");
    std::string why;
    auto daemon = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << why;
    nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", "");
    // Mono: the pipe source hands out at most 4 KiB per read, so one channel doubles the
    // frames per callback (half the writer's wake-ups).
    auto mic = daemon->add_pipe_source("speechmic", "s16le", 48000, 1);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(daemon->set_default_source("speechmic"));

    auto const speech = daemon->dir() / "speech.wav";
    auto const source_raw = daemon->dir() / "speech48k.raw";
    auto const reference_raw = daemon->dir() / "speech16k.raw";
    // One spoken sentence is converted twice from the same file: to 48 kHz for the microphone and
    // to 16 kHz as the reference. Both are mono signed 16-bit without a header, the layout
    // read_raw expects.
    ASSERT_EQ(std::system(fmt::format("espeak-ng -w {} 'Last week we talked about sleep and about the stress at work.' 2>/dev/null", speech.string()).c_str()), 0);
    ASSERT_EQ(std::system(fmt::format("sox {} -t raw -r 48000 -c 1 -e signed -b 16 {} 2>/dev/null", speech.string(), source_raw.string()).c_str()), 0);
    ASSERT_EQ(std::system(fmt::format("sox {} -t raw -r 16000 -c 1 -e signed -b 16 {} 2>/dev/null", speech.string(), reference_raw.string()).c_str()), 0);
    auto const source = read_raw(source_raw);
    auto const reference = read_raw(reference_raw);

    // The device list shows the virtual microphone as the default.
    platform::linux::PulseHost host;
    auto devices = microphone::list_input_devices(host);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->devices.size(), 1U);
    EXPECT_EQ(devices->devices[0].id, "pulse:speechmic");
    EXPECT_TRUE(devices->devices[0].is_default);

    nuvra::testing::FakeApp app;
    // The counter is shared by the test, the host and the stream callbacks, because the manager
    // creates its own host through the factory and the test has no other way to see what arrived.
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    V3RecorderManager manager(RecorderEnvironment { .audio_host = [delivered] { return std::make_unique<CountingHost>(delivered); } });
    ServerDisavowal disavowal;
    auto started = audio_v3_recorder_start(app, manager, { .recording_id = "speech" });
    ASSERT_TRUE(started) << wire_text(started.error());

    // Fed in real time, 20 ms at a time: the pipe source passes on whatever it is given.
    std::vector<std::int16_t> fed(48000 / 5, 0); // 200 ms of silence first
    fed.insert(fed.end(), source.begin(), source.end());
    fed.resize(fed.size() + 48000 / 5, 0);
    // 960 samples, which is 20 ms at 48 kHz.
    std::size_t const chunk = 48000 / 50;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t offset = 0; offset < fed.size(); offset += chunk) {
        std::size_t const n = std::min(chunk, fed.size() - offset);
        // The feed reports bytes, two for each sample. A short write would make the later count of
        // delivered frames unreachable, so it ends the test here.
        ASSERT_EQ(PulseDaemon::feed(mic->fifo, std::as_bytes(std::span(fed.data() + offset, n))), n * 2);
        // The next wake-up is reckoned from the previous target and not from the current time, so
        // the time spent writing does not add up to a slower feed.
        next += 20ms;
        std::this_thread::sleep_until(next);
        // Reached once, at offset 19200, after 420 ms of audio has been fed: the recording is well
        // under way and past its leading silence.
        if (offset == chunk * 20) {
            auto level = audio_v3_recorder_level(manager, disavowal);
            ASSERT_TRUE(level);
            EXPECT_TRUE(level->active);
            EXPECT_FALSE(level->capture_lost);
        }
    }
    // The pipe source passes on only what was written: stop once all of it has reached the
    // recorder (at the source's 48 kHz). A loaded machine may take long; the length check
    // below judges what arrived if it never does.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (delivered->load(std::memory_order_acquire) < fed.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The loop above ends either because everything arrived or because the deadline passed; this
    // tells the two apart.
    EXPECT_GE(delivered->load(), fed.size()) << "the recorder never received everything the microphone was fed";
    auto folder = audio_v3_recorder_stop(manager);
    ASSERT_TRUE(folder) << folder.error();

    auto const dir = std::filesystem::path(*folder);
    // The first value() throws on a failed read and the second on an absent manifest, so either
    // one fails the test.
    auto const manifest = read_manifest(dir).value().value();
    EXPECT_EQ(manifest.status, RecordingStatus::Stopped);
    EXPECT_EQ(manifest.lost_buffer_count, 0U);
    EXPECT_EQ(manifest.lost_segment_count, 0U);
    auto segments = list_segment_files_in_dir(dir);
    ASSERT_TRUE(segments);
    ASSERT_FALSE(segments->empty());
    std::vector<std::int16_t> recorded;
    for (auto const& segment : *segments) {
        auto const path = dir / segment_file_name(segment.segment_index);
        // An independent reader of the header must agree that the segment is 16 kHz, mono and
        // 16-bit.
        EXPECT_EQ(command_output(fmt::format("sox --i -r {} 2>/dev/null", path.string())), "16000\n");
        EXPECT_EQ(command_output(fmt::format("sox --i -c {} 2>/dev/null", path.string())), "1\n");
        EXPECT_EQ(command_output(fmt::format("sox --i -b {} 2>/dev/null", path.string())), "16\n");
        auto bytes = read_segment_file_in_dir(dir, segment.segment_index).value();
        std::size_t const start = recorded.size();
        // The segments are joined in list order without their 44-byte headers, giving one run of
        // samples to compare with the reference. Each file must hold at least its header.
        recorded.resize(start + (bytes.size() - 44) / 2);
        std::memcpy(recorded.data() + start, bytes.data() + 44, bytes.size() - 44);
    }
    // Lengths are compared in seconds because the two signals have different rates. The tolerance
    // of 0.150 s is 2400 samples of the recording.
    double const fed_seconds = static_cast<double>(fed.size()) / 48000.0;
    double const recorded_seconds = static_cast<double>(recorded.size()) / 16000.0;
    EXPECT_NEAR(recorded_seconds, fed_seconds, 0.150);
    // The recording begins with the 200 ms of silence, about 3200 samples at 16 kHz, which the
    // reference lacks. Searching up to 8000 samples, half a second, covers that shift and leaves
    // room for delay on the way.
    double const correlation = best_correlation(recorded, reference, 16000 / 2);
    EXPECT_GE(correlation, 0.9);
    RecordProperty("correlation", fmt::format("{:.4f}", correlation));
}

}
}

namespace nuvra::audio_v3::recording {
namespace {

TEST(RecorderOnPulseAudio, UnpluggedMicrophoneIsCaptureLostAndStopStillFinalizes)
{
    if (!PulseDaemon::installed())
        NUVRA_SKIP_ONLY_IF_ALLOWED("pulse", "pulseaudio is not installed: the recorder is not tested on a real server");
    std::string why;
    auto daemon = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << why;
    nuvra::testing::ScopedEnv input("NUVRA_AUDIO_INPUT", "");
    // Two sources exist, so the server still has a working microphone once the chosen one is gone;
    // a recording that moved over to it would show in the checks below.
    auto mic = daemon->add_pipe_source("usbmic", "s16le", 16000, 1);
    auto other = daemon->add_pipe_source("builtin", "s16le", 16000, 1);
    ASSERT_TRUE(mic && other);

    nuvra::testing::FakeApp app;
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    V3RecorderManager manager(RecorderEnvironment { .audio_host = [delivered] { return std::make_unique<CountingHost>(delivered); } });
    ServerDisavowal disavowal;
    ASSERT_TRUE(audio_v3_recorder_start(app, manager, { .recording_id = "unplug", .device_id = "pulse:usbmic" }));
    // One second of a constant non-zero value. It is written in one go, since the test needs the
    // amount of audio and not its timing.
    std::vector<std::int16_t> const tone(16000, 8000);
    ASSERT_EQ(PulseDaemon::feed(mic->fifo, std::as_bytes(std::span(tone))), tone.size() * 2);
    // Unplugged once the recorder has the tone, however slowly it arrives.
    for (auto const deadline = std::chrono::steady_clock::now() + 30s; delivered->load() < tone.size() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(daemon->unload(*mic));

    bool lost = false;
    // Polls for about five seconds at most and leaves as soon as the loss is reported.
    for (int i = 0; i < 500 && !lost; ++i) {
        lost = audio_v3_recorder_level(manager, disavowal)->capture_lost;
        if (!lost)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(lost) << "the recording went on without its microphone";
    // Audio on another microphone never reaches this recording.
    PulseDaemon::feed(other->fifo, std::as_bytes(std::span(tone)));
    // Gives audio from the other microphone time to reach the recording if it were still able to;
    // stopping at once would prove nothing.
    std::this_thread::sleep_for(200ms);
    auto folder = audio_v3_recorder_stop(manager);
    // A lost microphone does not make the stop fail: it still returns the folder and leaves the
    // manifest as stopped.
    ASSERT_TRUE(folder) << folder.error();
    auto const manifest = read_manifest(*folder).value().value();
    EXPECT_EQ(manifest.status, RecordingStatus::Stopped);
    auto segments = list_segment_files_in_dir(*folder);
    ASSERT_TRUE(segments);
    // At most what the unplugged microphone delivered; nothing of the other one.
    ASSERT_LE(segments->size(), 1U);
    // No segment at all is accepted too. Otherwise the bound is 44 + 16000 * 2 = 32044 bytes, the
    // header and the whole tone.
    if (!segments->empty()) {
        EXPECT_LE(segments->at(0).byte_size, 44U + tone.size() * 2);
    }
}

}
}
