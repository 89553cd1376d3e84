// The legacy path's native capture (prints figures, asserts nothing).
//
// 1. Callback: 10,000 callbacks of 20 ms of 48 kHz stereo float pumped into a running
//    capture: duration p50 / p99 / max, and heap allocations on the callback thread
//    (budget 0).
// 2. Worker throughput: ten minutes of audio pumped as fast as the worker resamples, cuts
//    and stores it: times real time, and CPU per recorded hour.
// 3. Drops under a disk stall: a real-time capture whose store stalls one fsync for 2 s:
//    the callbacks dropped (budget 0).
//
// 4. Store commands: one 320,000-byte segment through what putSegment and getSegments do
//    on the command thread (the JSON number array read and checked, the files written with
//    their fsyncs; the files read and the array written): milliseconds each way.
//
// Run: ./build/bench/legacy_capture/legacy_capture_bench

#include "../lib/figures.hpp"
#include "../lib/noise_input.hpp"
#include "recording_shared/store_file_system.hpp"
#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/store.hpp"
#include "support/hashing.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/replace_operator_new.hpp"
#include "test_support/fake_app.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

using namespace nuvra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using C = legacy_recording::CaptureCounter;

namespace {

// Measures the capture from both ends: three figures push synthetic noise through a running
// capture and read its counters, and one calls the store directly, without a capture. Each capture
// figure builds its own host, app and manager, starts, feeds audio, stops, and takes its totals
// from the status that the stop returns. The two manually pumped runs hold themselves back by the
// gap between queued and processed frames, so they measure cost rather than overload. The stall
// run lets the host keep real time, because there the question is whether callbacks get dropped.
legacy_recording::NativeCaptureEnvironment environment_for(std::shared_ptr<platform::SyntheticHost> host)
{
    legacy_recording::NativeCaptureEnvironment environment;
    // The manager wants a host it owns alone, while the benchmark must keep the synthetic one to
    // pump it. Each call therefore wraps the same shared host in a new forwarding object, and the
    // captured pointer keeps that host alive.
    environment.audio_host = [host] { return std::make_unique<platform::testing::ForwardingHost>(host); };
    return environment;
}

// The capture runs share these ids, but each has its own app. The store figures use be0c02 instead
// of be0c01.
legacy_recording::NativeCaptureStartOptions storage()
{
    return { std::nullopt, legacy_recording::NativeCaptureStorageOptions { "5e55", "be0c01", "bench" } };
}

// Dereferences the stats without a check, so call it only after a successful start.
std::uint64_t counter(legacy_recording::NativeCaptureManager& manager, C c) { return (*recording_native_capture_status(manager)->stats)[c]; }

// Blocks until fewer than 24 callbacks' worth of frames wait for the worker: 23,040 frames, or 480
// ms, for callbacks of 960. Without it the pumping loop could outrun the worker and the figures
// would include dropped audio.
void wait_for_free_buffers(legacy_recording::NativeCaptureManager& manager, std::uint64_t frames_per_callback)
{
    while (counter(manager, C::QueuedFrames) - counter(manager, C::ProcessedFrames) >= 24 * frames_per_callback)
        std::this_thread::sleep_for(200us);
}

void callback_figures()
{
    auto host = nuvra::bench::noise_host({ .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    testing::FakeApp app;
    legacy_recording::NativeCaptureManager manager(environment_for(host));
    if (auto started = recording_native_capture_start(app, manager, storage()); !started) {
        std::printf("capture did not start: %s\n", wire_text(started.error()).c_str());
        return;
    }
    constexpr std::size_t frames = 960; // 20 ms
    host->pump(frames);                 // warm-up
    std::vector<double> micros;
    micros.reserve(10'000);
    std::size_t allocations = 0;
    for (int i = 0; i < 10'000; ++i) {
        // Waits before the counter exists, so the status calls and the sleep are charged neither
        // to the allocations nor to the duration.
        wait_for_free_buffers(manager, frames);
        nuvra::testing::allocations::Counter counter;
        auto const begin = Clock::now();
        host->pump(frames);
        auto const end = Clock::now();
        // Paused before the result is stored, so that the benchmark's own bookkeeping stays out of
        // the count.
        counter.pause();
        allocations += counter.allocations();
        micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    auto stopped = recording_native_capture_stop(app, manager);
    std::sort(micros.begin(), micros.end());
    // The 10,000 sorted durations give p50 at index 5,000 and p99 at index 9,900.
    std::printf("callback (20 ms, 48 kHz stereo f32, host copy included): p50 %.1f us, p99 %.1f us, max %.1f us; allocations %zu (budget 0); dropped %llu\n",
        micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), allocations,
        static_cast<unsigned long long>((*stopped->stats)[C::DroppedCallbacks]));
}

void throughput_figures()
{
    auto host = nuvra::bench::noise_host({ .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    testing::FakeApp app;
    legacy_recording::NativeCaptureManager manager(environment_for(host));
    if (auto started = recording_native_capture_start(app, manager, storage()); !started) {
        std::printf("capture did not start: %s\n", wire_text(started.error()).c_str());
        return;
    }
    constexpr std::size_t frames = 4096;
    constexpr double audio_seconds = 600;
    // This is 28,800,000 frames. It is not a multiple of 4,096, so the loop makes 7,032 pumps and
    // feeds 3,072 frames (64 ms) more than the ten minutes the figures divide by.
    auto const total = static_cast<std::size_t>(audio_seconds * 48000);
    double const cpu_before = nuvra::bench::cpu_seconds();
    auto const begin = Clock::now();
    for (std::size_t done = 0; done < total; done += frames) {
        wait_for_free_buffers(manager, frames);
        host->pump(frames);
    }
    // The stop lies inside the measured span, so what the worker still has to finish at the end
    // counts towards both wall and CPU time.
    auto stopped = recording_native_capture_stop(app, manager);
    double const wall = std::chrono::duration<double>(Clock::now() - begin).count();
    double const cpu = nuvra::bench::cpu_seconds() - cpu_before;
    // The CPU time is the whole process's, pumping thread included. 12 CPU s for 600 s of audio
    // would print 72.0 per hour and 2.00 %.
    std::printf("worker: %.0f s of audio in %.2f s (%.0fx real time), %.1f CPU s per recorded hour (%.2f %% of a core at real time); %llu segments stored\n",
        audio_seconds, wall, audio_seconds / wall, cpu * 3600 / audio_seconds, cpu / audio_seconds * 100,
        static_cast<unsigned long long>((*stopped->stats)[C::StoredSegments]));
}

// Stalls the first fsync of a segment's audio for two seconds.
struct StallingDisk : recording_shared::StoreFileSystem {
    std::atomic<bool> stalled { false };
    int fsync(int fd) override
    {
        // The exchange returns false to exactly one caller, so one fsync sleeps even if several
        // threads arrive together. That call then still does the real fsync.
        if (!stalled.exchange(true))
            std::this_thread::sleep_for(2s);
        return recording_shared::StoreFileSystem::fsync(fd);
    }
};

void stall_figures()
{
    auto host = nuvra::bench::noise_host({ .pacing = platform::Pacing::RealTime, .at_end = platform::ClipEnd::Loop });
    testing::FakeApp app;
    legacy_recording::NativeCaptureManager manager(environment_for(host));
    StallingDisk disk;
    if (auto started = recording_native_capture_start(app, manager, storage()); !started) {
        std::printf("capture did not start: %s\n", wire_text(started.error()).c_str());
        return;
    }
    // Armed once the first segment is due, so the stall hits a running capture.
    std::this_thread::sleep_for(9s);
    // Declared after the disk, so it is destroyed before the object it refers to. It also stays in
    // place during the stop below.
    recording_shared::ScopedStoreFileSystem layer(disk);
    std::this_thread::sleep_for(5s);
    auto stopped = recording_native_capture_stop(app, manager);
    auto const& stats = *stopped->stats;
    // The drop count says something about a stall only when this prints yes; with no, no fsync
    // reached the disk layer while it was installed.
    std::printf("2 s fsync stall at real time: %llu callbacks, %llu dropped (budget 0), stalled %s\n",
        static_cast<unsigned long long>(stats[C::CallbackCount]), static_cast<unsigned long long>(stats[C::DroppedCallbacks]),
        disk.stalled.load() ? "yes" : "no");
}

void store_command_figures()
{
    namespace store = legacy_recording::store;
    testing::FakeApp app;
    std::vector<double> put_ms;
    std::vector<double> get_ms;
    std::vector<double> parse_ms;
    std::vector<double> write_ms;
    for (int i = 0; i < 10; ++i) {
        store::StoredAudioSegment segment;
        segment.bytes.resize(320'000);
        // Keeping the low byte makes the values run through all of 0 to 255, about 2.6 digits plus
        // a comma each, which gives the 1.1 MB of JSON. Adding i makes the ten segments differ.
        for (std::size_t k = 0; k < segment.bytes.size(); ++k)
            segment.bytes[k] = static_cast<std::uint8_t>(k * 31 + i);
        // Built after the bytes are filled, because it carries their digest.
        segment.metadata = { store::segment_id("be0c02", i), "5e55", "be0c02", static_cast<std::uint64_t>(i), 320'000, 10'000,
            support::sha256_hex(segment.bytes), "2025-03-01T09:00:00.000Z" };
        std::string const wire = support::json::dump(store::to_json(segment)); // what the page sends
        auto const begin = Clock::now();
        auto parsed = support::json::parse(wire);
        auto const parsed_at = Clock::now();
        auto decoded = store::segment_from_json(*parsed);
        // Decoding the JSON into a segment falls between the two partial times: it counts in the
        // put total but in neither the parse nor the write figure.
        auto const decoded_at = Clock::now();
        auto put = store::put_segment(app, *decoded);
        parse_ms.push_back(std::chrono::duration<double, std::milli>(parsed_at - begin).count());
        write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - decoded_at).count());
        auto const middle = Clock::now();
        auto listed = store::get_segments(app, "be0c02");
        support::json::Json out = support::json::Json::array();
        // Each round deletes its segment, so the last one listed is the one just put.
        out.push_back(store::to_json(listed->back()));
        std::string const answer = support::json::dump(out);
        auto const end = Clock::now();
        // The answer is the same segment inside array brackets, so a shorter text means data was
        // lost. Only the lengths are compared.
        if (!put || answer.size() < wire.size())
            std::printf("store round trip failed\n");
        put_ms.push_back(std::chrono::duration<double, std::milli>(middle - begin).count());
        get_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        // Without the delete, each get would read one more segment than the round before and its
        // time would grow.
        store::delete_segment(app, store::segment_id("be0c02", i)).value();
    }
    std::sort(put_ms.begin(), put_ms.end());
    std::sort(get_ms.begin(), get_ms.end());
    std::sort(parse_ms.begin(), parse_ms.end());
    std::sort(write_ms.begin(), write_ms.end());
    // Index 5 of ten sorted values is the upper of the two middle ones. The lists are sorted
    // separately, so the parts need not come from the same round as the total.
    std::printf("store commands, one 320,000-byte segment (about 1.1 MB of JSON): put median %.1f ms (max %.1f; JSON parse %.1f, files with fsyncs %.1f), get median %.1f ms (max %.1f)\n",
        put_ms[5], put_ms.back(), parse_ms[5], write_ms[5], get_ms[5], get_ms.back());
}

}

// A capture that cannot start prints a message and the remaining figures still run, so the exit
// code is 0 either way.
int main()
{
    store_command_figures();
    callback_figures();
    throughput_figures();
    stall_figures();
    return 0;
}
