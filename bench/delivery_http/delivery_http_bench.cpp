// Delivery throughput over loopback TLS against the fake service: full segment uploads
// (upload-url, presigned PUT of 320,000 bytes, complete) and heartbeats, one client on one
// thread as the worker uses it. Prints figures; asserts nothing.

#include "audio_v3/recording/delivery/http.hpp"
#include "support/http_fake_service.hpp"

#include <chrono>
#include <cstdio>

using namespace nuvra::audio_v3::recording::delivery;
using namespace nuvra::recording_shared;

// Runs the fake service in this process, points a configuration at its origin and times two loops
// over one client. The configuration must be installed before the client is made, since the client
// is built from the manager's current one. Uploads and heartbeats run strictly one after another,
// so the figures are round-trip costs, not what parallel requests could reach. Setup problems and
// failed requests end the run with exit code 1 before the figures are printed.
int main(int argc, char** argv)
{
    int segments = argc > 1 ? std::atoi(argv[1]) : 120;
    auto fake = nuvra::testing::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "fake service: %s\n", fake.error().c_str());
        return 1;
    }
    (*fake)->declare("bench", "client");
    ConfigManager manager;
    if (!configure(manager, { (*fake)->origin(), "bench-token", "0.0.0" })) return 1;
    auto client = HttpClient::create(**manager.current(), { std::chrono::seconds(30), 1024 * 1024, (*fake)->settings() });
    if (!client) return 1;

    std::string payload(320000, '\x11');
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < segments; ++i) {
        // The cast keeps the low byte, so the first 256 segments differ in content and digest;
        // segment 256 repeats segment 0.
        payload[0] = static_cast<char>(i);
        // The digest is computed inside the timed loop, so hashing 320,000 bytes is part of the
        // upload figure.
        auto uploaded = client->upload_segment("bench", "client", static_cast<std::uint64_t>(i), nuvra::testing::sha256_hex(payload), payload);
        if (!uploaded) {
            std::fprintf(stderr, "upload %d: %s\n", i, uploaded.error().message.c_str());
            return 1;
        }
    }
    double upload_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    int beats = 500;
    begin = std::chrono::steady_clock::now();
    for (int i = 0; i < beats; ++i)
        if (!client->heartbeat("bench", "client")) return 1;
    double beat_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    // With 120 segments in 6 s this prints 20.0 segments/s, 50.0 ms each and 18.0 s for the
    // backlog.
    std::printf("segment uploads: %d in %.2f s = %.1f segments/s (%.1f ms each; 1 h backlog = 360 segments in %.1f s)\n", segments, upload_s,
        segments / upload_s, 1000 * upload_s / segments, 360 * upload_s / segments);
    std::printf("heartbeats: %d in %.2f s = %.0f requests/s (%.2f ms each)\n", beats, beat_s, beats / beat_s, 1000 * beat_s / beats);
    return 0;
}
