// A live recording beside a backlog, with the real worker thread and its real waits against
// the fake service over loopback TLS. Prints, asserts nothing:
//  - phase 1, slow service: 200 stopped recordings (two segments each) waiting for delivery,
//    every presigned upload answered after 2 s, one backlog recording whose upload the
//    service keeps refusing (409 segment_conflict); the live recording writes a segment
//    every 10 s;
//  - phase 2, outage: every status and upload request answered 503, so the worker backs off
//    to 60 s between passes; heartbeats still go through.
// For each phase: the longest gap between two heartbeats of the live recording as the
// service received them, against the service's interruption threshold: 120 s, the fake
// service's heartbeatTimeoutMs (fake-service/src/recordings.mjs), after which a "recording"
// without a heartbeat reads "interrupted" (it still takes the recording's audio and its next
// heartbeat resumes it). Phase 1 also prints how many of the live recording's segments the
// service holds: passes take the live recording before the backlog.

#include "audio_v3/recording/delivery/worker.hpp"
#include "recording_shared/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "support/http_fake_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace nuvra::audio_v3::recording;
using namespace nuvra::audio_v3::recording::delivery;
using namespace nuvra::recording_shared;
using Clock = std::chrono::steady_clock;
using Json = nuvra::support::json::Json;
namespace fs = std::filesystem;

namespace {

constexpr double kInterruptionThresholdS = 120.0;

std::vector<std::uint8_t> segment(std::uint64_t index)
{
    std::vector<std::uint8_t> pcm(kSegmentBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::uint8_t>((i * 13 + index) & 0xFF);
    return wav_file_bytes(pcm);
}

Json rule(std::string endpoint, Json action, std::optional<std::string> recording = std::nullopt)
{
    Json match = { { "endpoint", std::move(endpoint) } };
    if (recording)
        match["recording"] = *recording;
    return Json { { "match", std::move(match) }, { "action", std::move(action) } };
}

struct Gaps {
    double longest { 0 };
    int beats { 0 };
};

}

int main(int argc, char** argv)
{
    int const backlog = argc > 1 ? std::atoi(argv[1]) : 200;
    int const slow_s = argc > 2 ? std::atoi(argv[2]) : 150;
    int const outage_s = argc > 3 ? std::atoi(argv[3]) : 150;
    auto fake = nuvra::testing::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "fake service: %s\n", fake.error().c_str());
        return 1;
    }
    auto& service = **fake;
    fs::path root = fs::temp_directory_path() / fmt::format("nuvra-heartbeat-bench-{}", ::getpid());
    fs::remove_all(root);
    ConfigManager manager;
    if (!configure(manager, { service.origin(), "bench-token", "0.0.0" }))
        return 1;

    for (int i = 0; i < backlog; ++i) {
        std::string id = fmt::format("backlog-{:03}", i);
        service.declare(id, "client");
        auto dir = root / id;
        fs::create_directories(dir);
        (void)write_manifest_file(dir, { id, RecordingStatus::Stopped, now_epoch_ms(), 2, 0, 0, false });
        (void)write_delivery_context(dir, { "s", "client" });
        for (std::uint64_t s = 0; s < 2; ++s)
            (void)write_file_atomic(dir, segment_file_name(s), segment(s));
    }
    // "zz-live" sorts after every backlog recording: the order that used to starve it.
    service.declare("zz-live", "client");
    auto live = RecordingStorage::create_in(root, "zz-live", now_epoch_ms());
    if (!live)
        return 1;
    (void)write_delivery_context(root / "zz-live", { "s", "client" });

    service.fault(rule("upload-url", { { "status", 409 }, { "json", { { "code", "segment_conflict" } } } }, "backlog-000"));
    service.fault(rule("storage", { { "delayMs", 2000 } }));

    auto env = WorkerEnvironment::system();
    env.client_options = { std::chrono::seconds(30), 1024 * 1024, service.settings() };
    DeliveryWorkerManager worker(env);
    ServerDisavowal disavowal;
    if (!worker.start(root, manager, disavowal))
        return 1;

    auto const begin = Clock::now();
    auto measure = [&](int seconds, bool writing) {
        Gaps gaps;
        int seen = service.recording("zz-live")["heartbeats"].get<int>();
        auto last_beat = Clock::now();
        auto next_segment = Clock::now() + std::chrono::seconds(10);
        auto const end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int now_seen = service.recording("zz-live")["heartbeats"].get<int>();
            if (now_seen != seen) {
                auto now = Clock::now();
                gaps.longest = std::max(gaps.longest, std::chrono::duration<double>(now - last_beat).count());
                gaps.beats += now_seen - seen;
                seen = now_seen;
                last_beat = now;
            }
            if (writing && Clock::now() >= next_segment) {
                (void)live->write_segment(live->segment_count(), segment(live->segment_count()));
                next_segment += std::chrono::seconds(10);
            }
        }
        gaps.longest = std::max(gaps.longest, std::chrono::duration<double>(Clock::now() - last_beat).count());
        return gaps;
    };

    Gaps slow = measure(slow_s, true);
    int delivered = 0;
    for (auto const& entry : service.log("?endpoint=complete"))
        delivered += entry["status"].get<int>() < 300 ? 1 : 0;
    auto const live_view = service.recording("zz-live");
    std::printf("slow service (each upload answered after 2 s), %d stopped recordings + 1 live, %d s: %d heartbeats, longest gap %.1f s; "
                "%d segments delivered, the live recording has %zu of %llu confirmed, service status \"%s\"\n",
        backlog, slow_s, slow.beats, slow.longest, delivered, live_view["confirmed_segment_indexes"].size(),
        static_cast<unsigned long long>(live->segment_count()), live_view["status"].get<std::string>().c_str());

    service.fault(Json { { "rules", Json::array({ rule("status", { { "status", 503 } }), rule("upload-url", { { "status", 503 } }) }) } });
    Gaps outage = measure(outage_s, true);
    auto const after = service.recording("zz-live");
    std::printf("service outage (status and uploads answered 503, worker back-off up to 60 s), %d s: %d heartbeats, longest gap %.1f s, "
                "service status \"%s\"\n",
        outage_s, outage.beats, outage.longest, after["status"].get<std::string>().c_str());
    std::printf("interruption threshold used: %.0f s (the fake service's heartbeatTimeoutMs); longest gap overall %.1f s = %.0f %% of it; "
                "heartbeat interval 30 s\n",
        kInterruptionThresholdS, std::max(slow.longest, outage.longest), 100.0 * std::max(slow.longest, outage.longest) / kInterruptionThresholdS);
    std::printf("total %.0f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
    (void)worker.stop();
    fs::remove_all(root);
    return 0;
}
