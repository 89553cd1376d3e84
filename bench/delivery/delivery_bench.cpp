// Delivery figures over loopback TLS against the fake service. Prints, asserts nothing:
//  - backlog drain: an hour of stopped recording (360 segments by default) delivered by
//    consecutive passes: segments/s, requests per segment, CPU seconds of this process per
//    recorded hour, resident memory before and after;
//  - live latency: while the worker thread runs with its real waits, a new segment file
//    every few seconds; time from the file's rename to the service confirming it.

#include "../lib/figures.hpp"
#include "audio_v3/recording/delivery/pass.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "recording_shared/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "support/http_fake_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>

using namespace nuvra::audio_v3::recording;
using namespace nuvra::audio_v3::recording::delivery;
using namespace nuvra::recording_shared;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Fills a segment with a pattern that depends on its index, so neighbouring segments differ while
// every run sends the same bytes. Byte 20 of segment 1 is (260 + 1) & 0xFF = 5. The pattern
// repeats after 256 indexes.
std::vector<std::uint8_t> segment(std::uint64_t index)
{
    std::vector<std::uint8_t> pcm(kSegmentBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::uint8_t>((i * 13 + index) & 0xFF);
    return wav_file_bytes(pcm);
}

}

int main(int argc, char** argv)
{
    int const backlog = argc > 1 ? std::atoi(argv[1]) : 360;
    // Zero or less skips the live part, which otherwise takes several seconds per segment.
    int const live = argc > 2 ? std::atoi(argv[2]) : 8;
    auto fake = nuvra::testing::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "fake service: %s\n", fake.error().c_str());
        return 1;
    }
    auto& service = **fake;
    // The process id keeps simultaneous runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    fs::path root = fs::temp_directory_path() / fmt::format("nuvra-delivery-bench-{}", ::getpid());
    fs::remove_all(root);
    ConfigManager manager;
    if (!configure(manager, { service.origin(), "bench-token", "0.0.0" }))
        return 1;
    ClientOptions options { std::chrono::seconds(30), 1024 * 1024, service.settings() };

    // Backlog drain.
    {
        service.declare("backlog", "client");
        auto dir = root / "backlog";
        // The comma expression creates the directory before the manifest is written into it. The
        // manifest already announces all the segments, which is fine because no pass runs until
        // the loop below has written them.
        if (!write_manifest_file((fs::create_directories(dir), dir), { "backlog", RecordingStatus::Stopped, now_epoch_ms(), static_cast<std::uint64_t>(backlog), 0, 0, false }))
            return 1;
        (void)write_delivery_context(dir, { "s", "client" });
        for (int i = 0; i < backlog; ++i)
            (void)write_file_atomic(dir, segment_file_name(i), segment(i));
        auto client = *HttpClient::create(**manager.current(), options);
        // This and the pass memory live outside the loop, so what one pass records in them is
        // there for the next.
        ServerDisavowal disavowal;
        PassMemory memory;
        long rss_before = nuvra::bench::rss_kib();
        long rss_peak = rss_before;
        double cpu_before = nuvra::bench::cpu_seconds();
        auto begin = Clock::now();
        int passes = 0;
        // The recording's directory disappearing is the sign that everything was delivered. The
        // limit of 1000 passes ends the loop when that does not happen; the figures are then
        // printed all the same.
        while (fs::exists(dir) && passes < 1000) {
            auto summary = sync_once(root, client, disavowal, memory);
            if (!summary) {
                std::fprintf(stderr, "pass: %s\n", summary.error().c_str());
                return 1;
            }
            ++passes;
            // Sampled between passes, so a short rise within a pass is not seen.
            rss_peak = std::max(rss_peak, nuvra::bench::rss_kib());
        }
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        double cpu = nuvra::bench::cpu_seconds() - cpu_before;
        long rss_after = nuvra::bench::rss_kib();
        // The log covers everything the service has received so far, which at this point is the
        // backlog's traffic alone. That makes this count valid only while the block stays first.
        auto requests = service.log().size();
        std::printf("backlog drain: %d segments in %.2f s over %d passes: %.1f segments/s, %.2f requests/segment\n", backlog, seconds, passes,
            backlog / seconds, static_cast<double>(requests) / backlog);
        // A recorded hour is 360 segments of ten seconds, so the CPU time is scaled to that: 1.5 s
        // for 180 segments reads as 3.0 CPU-s per hour.
        std::printf("CPU of the delivering process: %.2f s for %d segments = %.1f CPU-s per recorded hour\n", cpu, backlog, cpu * 360.0 / backlog);
        std::printf("resident memory: %ld KiB before, peak %ld KiB, %ld KiB after\n", rss_before, rss_peak, rss_after);
    }

    // Backlogs of stopped one-minute recordings (six segments each): resident memory before,
    // once the passes drained them, and once the allocator has given back what it keeps free.
    for (int recordings : { 1, 10, 100 }) {
        // Each size gets its own root, so its passes find no recordings of another batch.
        auto const base = root / fmt::format("recordings-{}", recordings);
        for (int r = 0; r < recordings; ++r) {
            // The batch size is part of the id because the same service runs through all batches:
            // r10-0 and r100-0 must stay different recordings.
            auto const id = fmt::format("r{}-{}", recordings, r);
            service.declare(id, "client");
            auto dir = base / id;
            fs::create_directories(dir);
            if (!write_manifest_file(dir, { id, RecordingStatus::Stopped, now_epoch_ms(), 6, 0, 0, false }))
                return 1;
            (void)write_delivery_context(dir, { "s", "client" });
            for (int i = 0; i < 6; ++i)
                (void)write_file_atomic(dir, segment_file_name(i), segment(i));
        }
        long const rss_before = nuvra::bench::rss_kib();
        auto const begin = Clock::now();
        int passes = 0;
        bool failed = false;
        // On a thread of its own, as the app's worker drains: its allocations come from an
        // arena of that thread.
        std::thread([&] {
            // Client and pass memory belong to the thread and are destroyed before join returns,
            // so the reading after it shows what remains once they are gone.
            auto client = *HttpClient::create(**manager.current(), options);
            ServerDisavowal disavowal;
            PassMemory memory;
            // Counts the recording directories still present; the batch is finished when none is
            // left.
            auto const left = [&] { return std::distance(fs::directory_iterator(base), {}); };
            while (left() > 0 && passes < 1000) {
                if (auto summary = sync_once(base, client, disavowal, memory); !summary) {
                    std::fprintf(stderr, "pass: %s\n", summary.error().c_str());
                    // Returning here ends only the thread, so the flag carries the failure to
                    // main. A plain bool is enough, as main reads it after the join.
                    failed = true;
                    return;
                }
                ++passes;
            }
        }).join();
        if (failed)
            return 1;
        double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        long const rss_drained = nuvra::bench::rss_kib();
        ::malloc_trim(0);
        // The second reading, after malloc_trim, separates memory still in use from freed memory
        // the allocator was merely holding.
        long const rss_trimmed = nuvra::bench::rss_kib();
        std::printf("backlog of %d one-minute recording(s) (%d segments): drained in %.2f s over %d passes; resident memory %ld KiB before, "
                    "%ld KiB after (%+ld KiB), %ld KiB once the allocator gave back its free memory (%+ld KiB)\n",
            recordings, recordings * 6, seconds, passes, rss_before, rss_drained, rss_drained - rss_before, rss_trimmed, rss_trimmed - rss_before);
    }

    // Live latency with the worker's real waits.
    if (live > 0) {
        service.declare("live", "client");
        auto dir = root / "live";
        fs::create_directories(dir);
        (void)write_manifest_file(dir, { "live", RecordingStatus::Recording, now_epoch_ms(), 0, 0, 0, false });
        (void)write_delivery_context(dir, { "s", "client" });
        // Starts from the system environment to keep the real waits and replaces just the client
        // options, so that the worker can reach the fake service.
        auto env = WorkerEnvironment::system();
        env.client_options = options;
        DeliveryWorkerManager worker(env);
        ServerDisavowal disavowal;
        if (!worker.start(root, manager, disavowal))
            return 1;
        std::vector<double> latencies;
        for (int i = 0; i < live; ++i) {
            (void)write_file_atomic(dir, segment_file_name(i), segment(i));
            (void)write_manifest_file(dir, { "live", RecordingStatus::Recording, now_epoch_ms(), static_cast<std::uint64_t>(i + 1), 0, 0, false });
            // The clock starts once both the segment and the manifest that counts it are on disk.
            // The file goes first, so the manifest does not announce a segment that is still
            // missing.
            auto written = Clock::now();
            // Polls every 20 ms, which is the resolution of the figure. A segment not confirmed
            // within 30 s is given up and enters the samples as about 30 s.
            while (service.recording("live")["confirmed_segment_indexes"].size() < static_cast<std::size_t>(i + 1)
                && Clock::now() - written < std::chrono::seconds(30))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            latencies.push_back(std::chrono::duration<double>(Clock::now() - written).count());
            // Pauses of 3.0, 3.7 and 4.4 s in turn, so the writes fall at different points of the
            // worker's waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 700 * (i % 3)));
        }
        std::sort(latencies.begin(), latencies.end());
        // With few samples the upper percentiles coincide: for 8 segments, 0.95 * 8 = 7.6 selects
        // index 7, which is also the maximum.
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
        std::printf("segment written -> confirmed while recording (%d segments): p50 %.2f s, p95 %.2f s, max %.2f s\n", live, at(0.5), at(0.95),
            latencies.back());
        (void)worker.stop();
    }
    // Runs after the worker has been told to stop, as that thread works in this directory.
    fs::remove_all(root);
    return 0;
}
