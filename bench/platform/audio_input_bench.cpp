// Audio input layer benchmark (prints figures, asserts nothing).
//
// 1. Throughput: a minute of 48 kHz stereo pushed through a private PulseAudio's pipe
//    source as fast as it goes, recorded as float by the libpulse host with the
//    recorder's fragment (4,096 frames) and dictation's (20 ms): CPU seconds this process
//    spends per recorded hour, and the callback sizes.
// 2. Pacing, for five seconds at the source's own pace: ten-millisecond writes with
//    dictation's fragment, and twenty-millisecond writes (a microphone's usual piece) with the
//    recorder's: the gaps between callbacks (p50, p99, max) and the sizes the callbacks really
//    carry against the fragment asked for.
//
// Run: ./build/bench/platform/platform_audio_input_bench

#include "../lib/figures.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/pulse_daemon.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

using namespace nuvra::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Preallocated, so that the callback stays free of allocation and locks.
struct Tally {
    explicit Tally(std::size_t capacity)
        : frames(capacity)
        , at(capacity)
    {
    }
    std::vector<std::uint32_t> frames;
    std::vector<Clock::time_point> at;
    std::atomic<std::size_t> count { 0 };
    std::atomic<std::uint64_t> total_frames { 0 };

    DataCallback callback(unsigned channels)
    {
        return [this, channels](InputSamples samples) {
            std::size_t const n = std::visit([](auto span) { return span.size(); }, samples) / channels;
            std::size_t const i = count.load(std::memory_order_relaxed);
            if (i < frames.size()) {
                frames[i] = static_cast<std::uint32_t>(n);
                at[i] = Clock::now();
                count.store(i + 1, std::memory_order_release);
            }
            total_frames.fetch_add(n, std::memory_order_release);
        };
    }
};

template<typename T>
T percentile(std::vector<T> values, double p)
{
    if (values.empty())
        return T {};
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::unique_ptr<InputStream> open(linux::PulseHost& host, std::string const& name, Tally& tally, std::uint32_t fragment)
{
    auto device = host.find(DeviceId("pulse", name));
    if (!device)
        return nullptr;
    auto stream = device->build_input_stream({ 2, 48000, SampleFormat::F32 }, tally.callback(2), [](std::string const& e) { std::fprintf(stderr, "stream error: %s\n", e.c_str()); }, { .fragment_frames = fragment });
    if (!stream || !(*stream)->play())
        return nullptr;
    return std::move(*stream);
}

void throughput(testing::PulseDaemon& daemon, std::filesystem::path const& raw, std::uint64_t frames, std::uint32_t fragment, int run)
{
    auto source = daemon.add_pipe_source(fmt::format("bench{}", run), "s16le", 48000, 2);
    if (!source) {
        std::printf("cannot add a pipe source\n");
        return;
    }
    linux::PulseHost host;
    Tally tally(200000);
    auto stream = open(host, source->name, tally, fragment);
    if (!stream) {
        std::printf("cannot open the stream\n");
        return;
    }
    double const cpu_before = nuvra::bench::cpu_seconds();
    auto const start = Clock::now();
    // The writer is another process, so that only the layer's CPU is counted here.
    int const rc = std::system(fmt::format("cat {} > {}", raw.string(), source->fifo.string()).c_str());
    // Until everything arrived, or nothing more came for a second (the server drops what a
    // burst overflows while this process is not scheduled).
    std::uint64_t seen = 0;
    auto last_progress = Clock::now();
    while (tally.total_frames.load() < frames && Clock::now() - last_progress < 1s) {
        std::this_thread::sleep_for(5ms);
        if (auto const now_frames = tally.total_frames.load(); now_frames != seen) {
            seen = now_frames;
            last_progress = Clock::now();
        }
    }
    double const cpu = nuvra::bench::cpu_seconds() - cpu_before;
    double const wall = std::chrono::duration<double>(last_progress - start).count();
    auto const losses = stream->losses();
    stream.reset();
    daemon.unload(*source);

    std::vector<std::uint32_t> sizes(tally.frames.begin(), tally.frames.begin() + static_cast<std::ptrdiff_t>(tally.count.load()));
    double const audio_seconds = static_cast<double>(tally.total_frames.load()) / 48000.0;
    std::printf("throughput, fragment asked %u frames: %.1f s of audio in %.2f s wall (writer rc %d); %.2f CPU s per recorded hour; "
                "%zu callbacks carry frames min %u / median %u / max %u; %llu overrun(s) seen%s\n",
        fragment, audio_seconds, wall, rc, cpu / audio_seconds * 3600.0, sizes.size(),
        sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end()), percentile(sizes, 0.5),
        sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), static_cast<unsigned long long>(losses.overruns),
        tally.total_frames.load() < frames ? " (incomplete: the server dropped part of the burst)" : "");
}

void pacing(testing::PulseDaemon& daemon, std::uint32_t fragment, std::chrono::milliseconds piece, int run)
{
    auto source = daemon.add_pipe_source(fmt::format("paced{}", run), "s16le", 48000, 2);
    if (!source)
        return;
    linux::PulseHost host;
    Tally tally(20000);
    auto stream = open(host, source->name, tally, fragment);
    if (!stream)
        return;
    std::vector<std::int16_t> const block(static_cast<std::size_t>(48 * piece.count()) * 2, 1000);
    auto const bytes = std::as_bytes(std::span(block));
    auto next = Clock::now();
    for (auto fed = 0ms; fed < 5s; fed += piece) {
        testing::PulseDaemon::feed(source->fifo, bytes, piece);
        next += piece;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(100ms);
    stream.reset();
    daemon.unload(*source);

    std::size_t const n = tally.count.load();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < n; ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(tally.at[i] - tally.at[i - 1]).count());
    std::vector<std::uint32_t> sizes(tally.frames.begin(), tally.frames.begin() + static_cast<std::ptrdiff_t>(n));
    std::printf("pacing, %lld ms writes for 5 s, fragment asked %u frames: %zu callbacks (%.1f a second), %.2f s of audio; callbacks carry "
                "frames min %u / median %u / max %u; gap between callbacks p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        static_cast<long long>(piece.count()), fragment, n, static_cast<double>(n) / 5.0, static_cast<double>(tally.total_frames.load()) / 48000.0,
        sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end()), percentile(sizes, 0.5),
        sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), percentile(gaps, 0.5), percentile(gaps, 0.99),
        gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
}

}

int main()
{
    if (!testing::PulseDaemon::installed()) {
        std::printf("pulseaudio is not installed: nothing to measure\n");
        return 0;
    }
    std::string why;
    auto daemon = testing::PulseDaemon::start(&why);
    if (!daemon) {
        std::printf("%s\n", why.c_str());
        return 1;
    }
    auto const raw = daemon->dir() / "minute.raw";
    if (std::system(fmt::format("sox -n -r 48000 -c 2 -b 16 -e signed -t raw {} synth 60 pinknoise 2>/dev/null", raw.string()).c_str()) != 0) {
        std::printf("sox failed\n");
        return 1;
    }
    std::uint64_t const frames = 48000ULL * 60;
    int run = 0;
    for (std::uint32_t fragment : { 4096U, 960U })
        throughput(*daemon, raw, frames, fragment, run++);
    pacing(*daemon, 960, 10ms, 0);
    pacing(*daemon, max_callback_frames, 20ms, 1);
    return 0;
}
