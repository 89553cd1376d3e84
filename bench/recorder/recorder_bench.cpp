// Session recorder benchmark (prints figures, asserts nothing).
//
// 1. Cost: ten minutes of 48 kHz stereo float pumped through the recorder as fast as the
//    writer takes it (4,096-frame callbacks, the Linux host's fragment): CPU seconds per
//    recorded hour (callback, resampling, segment writes with their fsyncs), and the
//    callback's duration (p50, p99, max).
// 2. Drops: a real-time recording while another process fsyncs the same disk in a loop:
//    the buffers the callback had to drop (goal: zero).
//
// Run: ./build/bench/recorder/recorder_bench [seconds of the real-time run, default 20]

#include "../lib/figures.hpp"
#include "../lib/noise_input.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/fake_app.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using namespace nuvra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// The lambda keeps its own shared pointer, so each host it makes wraps the same synthetic host
// that the benchmark pumps, and that host lives at least as long as the factory.
audio_v3::recording::RecorderEnvironment environment_for(std::shared_ptr<platform::SyntheticHost> host)
{
    audio_v3::recording::RecorderEnvironment environment;
    environment.audio_host = [host] { return std::make_unique<platform::testing::ForwardingHost>(host); };
    return environment;
}

void cost()
{
    testing::FakeApp app;
    auto host = nuvra::bench::noise_host({ .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    audio_v3::recording::V3RecorderManager manager(environment_for(host));
    if (!manager.start(app, { .recording_id = "cost" })) {
        std::printf("start failed\n");
        return;
    }
    constexpr std::size_t frames_per_callback = 4096;
    // Integer division drops the last partial callback: 28,800,000 / 4,096 gives 7,031 callbacks,
    // or 28,798,976 frames, about 599.98 s. The figures below therefore use the frames really
    // pumped, not 600 s.
    std::size_t const callbacks = 48000 * 600 / frames_per_callback;
    std::vector<double> durations;
    durations.reserve(callbacks);
    double const cpu_before = nuvra::bench::cpu_seconds();
    for (std::size_t i = 0; i < callbacks; ++i) {
        // Manual pacing could outrun the writer, so the loop waits until a whole callback fits in
        // the free frames. An absent count becomes SIZE_MAX, which ends the wait instead of
        // hanging on it.
        while (manager.hand_over_free_frames().value_or(SIZE_MAX) < frames_per_callback)
            std::this_thread::sleep_for(200us);
        // Started after the wait, so time spent waiting for room is not counted as callback time.
        auto const start = Clock::now();
        host->pump(frames_per_callback);
        durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    (void)manager.stop();
    // Read after stop(), so the CPU time used in stopping counts too.
    double const cpu = nuvra::bench::cpu_seconds() - cpu_before;
    double const audio_seconds = static_cast<double>(callbacks * frames_per_callback) / 48000.0;
    std::sort(durations.begin(), durations.end());
    // With 7,031 sorted durations, p50 is index 3,515 and p99 is index 6,960. Scaled to an hour, 6
    // CPU s over 600 s of audio would print as 36.
    std::printf("cost: %.0f s of 48 kHz stereo recorded; %.1f CPU s per recorded hour; callback (%zu frames) p50 %.1f us, p99 %.1f us, max %.1f us\n",
        audio_seconds, cpu / audio_seconds * 3600.0, frames_per_callback, durations[durations.size() / 2],
        durations[durations.size() * 99 / 100], durations.back());
}

void drops_under_fsync(int seconds)
{
    testing::FakeApp app;
    auto const stress_file = app.data_root.path() / "stress.bin";
    // conv=fsync makes each dd flush its 16 MiB before it exits, so the loop keeps forcing data to
    // disk.
    std::string const script = fmt::format("while :; do dd if=/dev/zero of={} bs=1M count=16 conv=fsync 2>/dev/null; done", stress_file.string());
    char const* argv[] = { "sh", "-c", script.c_str(), nullptr };
    pid_t stress = -1;
    // posix_spawnp returns an error number instead of setting errno; a nonzero result means there
    // is no child to kill later.
    if (posix_spawnp(&stress, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::printf("cannot start the fsync load\n");
        return;
    }
    auto host = nuvra::bench::noise_host({ .pacing = platform::Pacing::RealTime, .frames_per_callback = 4096, .at_end = platform::ClipEnd::Loop });
    audio_v3::recording::V3RecorderManager manager(environment_for(host));
    // A failed start prints nothing but still reaches the kill and wait below, so the shell is
    // reaped.
    if (manager.start(app, { .recording_id = "drops" })) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto folder = manager.stop();
        if (folder) {
            auto manifest = audio_v3::recording::read_manifest(*folder);
            if (manifest && *manifest)
                std::printf("drops: %d s real-time recording beside a looping 16 MiB fsync writer: %llu dropped buffer(s), %llu segment(s), %llu lost segment(s)\n",
                    seconds, static_cast<unsigned long long>((*manifest)->lost_buffer_count), static_cast<unsigned long long>((*manifest)->segment_count),
                    static_cast<unsigned long long>((*manifest)->lost_segment_count));
        }
    }
    ::kill(stress, SIGTERM);
    ::waitpid(stress, nullptr, 0);
}

}

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number; the lower bound turns that, or a negative value,
    // into a one-second run.
    int const seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    cost();
    drops_under_fsync(seconds);
    return 0;
}
