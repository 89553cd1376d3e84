// Legacy-path delivery figures over loopback TLS against the local service. Prints,
// asserts nothing: an hour of stopped recording (360 stored segments of 320,000 bytes by
// default) drained by one sync pass (then one more that removes the emptied recording):
// seconds, segments/s, and this process's resident memory before, at its highest during
// the drain (sampled every 10 ms) and after. Budget: under 60 s, growth under 2 MB.

#include "../lib/figures.hpp"
#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_http.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "support/hashing.hpp"
#include "support/http_fake_service.hpp"
#include "support/times.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace nuvra::legacy_recording;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds a stopped recording on disk, registers the same recording with the fake service, and lets
// the real sync pass move it across. The local and the service side must agree on the recording,
// session and client ids before the first pass. Only that pass is timed, while a second thread
// samples the memory of the whole process, the fake service included, until the clean-up pass has
// ended. The service's own state is read last, to show that the uploads were confirmed.
int main(int argc, char** argv)
{
    int const backlog = argc > 1 ? std::atoi(argv[1]) : 360;
    auto fake = nuvra::testing::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "legacy_sync_bench: %s\n", fake.error().c_str());
        return 1;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/nuvra-legacy-sync-bench-XXXXXX";
    fs::path const home = ::mkdtemp(templ);
    fs::path const root = home / "v2";
    (void)store::ensure_storage_root_at(root);
    std::string const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string const session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    std::string const now = nuvra::support::rfc3339_now();
    // The record carries the same count as the loop below writes segments, so the stored recording
    // describes its own backlog.
    store::StoredRecording record { uuid, session, uuid, "client-1", "pending_stop", now, now, now, "", now, now,
        static_cast<std::uint64_t>(backlog), std::nullopt };
    (void)store::write_recording_to_root(root, record);
    for (int i = 0; i < backlog; ++i) {
        store::StoredAudioSegment segment;
        segment.bytes.resize(320000);
        // Adding i shifts the pattern, so segments less than 256 apart differ. Segment 256 has the
        // bytes of segment 0 but its own index and id.
        for (std::size_t k = 0; k < segment.bytes.size(); ++k)
            segment.bytes[k] = static_cast<std::uint8_t>((k * 13 + static_cast<std::size_t>(i)) & 0xFF);
        segment.metadata = { store::segment_id(uuid, static_cast<std::uint64_t>(i)), session, uuid, static_cast<std::uint64_t>(i), 320000, 10000,
            nuvra::support::sha256_hex(segment.bytes), now };
        // Writes straight into the recording's segment directory under the root that the sync pass
        // is given, so no capture or app is needed.
        if (auto written = store::write_segment_to_dir(root / "recordings" / uuid / "segments", segment); !written) {
            std::fprintf(stderr, "legacy_sync_bench: %s\n", written.error().c_str());
            return 1;
        }
    }
    (*fake)->call("POST", "legacy-recordings",
        nuvra::support::json::Json { { "recording_uuid", uuid }, { "client_instance_id", "client-1" }, { "session_uuid", session } });

    NativeRecordingSyncConfigManager config;
    (void)recording_native_sync_configure(config, { (*fake)->origin(), "bench-token", "0.5.2" });
    SyncClientOptions options;
    options.transport = (*fake)->settings();
    // The active configuration is dereferenced here, so configuring has to come first.
    auto client = NativeRecordingHttpClient::create(*config.current_active(), options);
    if (!client) {
        std::fprintf(stderr, "legacy_sync_bench: %s\n", client.error().c_str());
        return 1;
    }

    // Warm up the connection and the allocator outside the measure.
    (void)client->fetch_segment_manifest_status(uuid);
    // Taken after the backlog is built and the first request made, so their memory belongs to the
    // baseline and not to the growth.
    long const before = nuvra::bench::rss_kib();
    std::atomic<bool> sampling { true };
    // Starts at the baseline, so the growth printed later cannot be negative.
    std::atomic<long> peak { before };
    std::thread sampler([&] {
        while (sampling) {
            // Only this thread writes the peak, so a separate load and store lose no update. A
            // rise that comes and goes between two samples is not seen.
            peak = std::max(peak.load(), nuvra::bench::rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto const start = Clock::now();
    auto drained = sync_once(root, *client);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Runs outside the timed span but is still sampled, so its memory counts in the peak.
    auto removed = sync_once(root, *client);
    // The flag must fall before the join, or the sampler would loop forever. Both come before the
    // error return below, since destroying a thread that is still joinable terminates the program.
    sampling = false;
    sampler.join();
    long const after = nuvra::bench::rss_kib();
    if (!drained || !removed) {
        std::fprintf(stderr, "legacy_sync_bench: pass failed: %s\n", (!drained ? drained.error() : removed.error()).c_str());
        return 1;
    }
    auto view = (*fake)->recording(uuid);
    auto state = (*fake)->call("GET", "legacy-recordings/" + uuid);
    // One segment is 0.32 MB: 360 of them in 18 s print 20.0 segments/s and 6.4 MB/s.
    std::printf("legacy sync backlog drain: %llu of %d segments (320,000 B each) in %.2f s over loopback TLS, %.1f segments/s, %.1f MB/s "
                "(budget: under 60 s)\n",
        static_cast<unsigned long long>(drained->uploaded_segment_count), backlog, seconds, drained->uploaded_segment_count / seconds,
        drained->uploaded_segment_count * 0.32 / seconds);
    std::printf("legacy sync resident memory: %ld KiB before, %ld KiB at most during, %ld KiB after; growth %ld KiB (budget: under 2,048 KiB)\n", before,
        peak.load(), after, peak.load() - before);
    // The confirmed count comes from the service, so it checks the client's own upload count above
    // from the other side.
    std::printf("legacy sync service: %zu confirmed, status %s; local recording removed by the next pass: %s\n",
        state["confirmed_segment_indexes"].size(), state["recording_status"].get<std::string>().c_str(),
        removed->deleted_local_recording_count == 1 ? "yes" : "no");
    fs::remove_all(home);
    return 0;
}
