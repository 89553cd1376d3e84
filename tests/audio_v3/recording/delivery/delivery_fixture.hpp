/*
 * Builds recordings on disk, runs single delivery passes over them and reads back what the store
 * and the fake service hold afterwards. SetUp creates the store folder and installs a
 * configuration, from which the HTTP client is made; a test then writes recordings with make,
 * calls run, and compares local files, manifests, endpoint counts and incidents. Passes share the
 * store, the client, the pass memory and the disavowal, so a second run sees what the first one
 * left. Time comes from two plain fields that the pass reads through its clock.
 */
#pragma once
// A recording store in a temp folder, a delivery configuration pointing at the real fake
// service, and an injected clock, for the delivery pass and worker tests.

#include "audio_v3/recording/delivery/pass.hpp"
#include "recording_shared/format.hpp"
#include "audio_v3/recording/storage.hpp"
#include "support/http_fake_service.hpp"
#include "test_support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::audio_v3::recording::delivery::test {

using Json = support::json::Json;
namespace fs = std::filesystem;

inline constexpr char const* kToken = "tok-SECRET-pass-0001";
inline constexpr char const* kVersion = "0.5.2";
inline constexpr char const* kClient = "client-1";
inline constexpr std::uint64_t kNow = 1'800'000'000'000; // the injected wall clock

// Deterministic PCM of n bytes, distinct per index.
inline std::vector<std::uint8_t> pcm_bytes(std::size_t n, std::uint64_t index)
{
    // Byte i is (31i + 7 index + 3) mod 256: index 0 starts 3, 34, 65 and index 1 starts 10, 41,
    // 72. The pattern repeats after 256 indexes, so index 256 equals index 0.
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + index * 7 + 3) & 0xFF);
    return out;
}

inline std::string as_string(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

// Describes one recording for make to write. The defaults give a stopped recording, one minute
// old, with a delivery context and no losses.
struct LocalRecording {
    std::string id;
    RecordingStatus status { RecordingStatus::Stopped };
    std::map<std::uint64_t, std::size_t> segments; // index -> PCM bytes (header added)
    bool context { true };
    std::uint64_t age_ms { 60'000 };
    std::uint64_t lost_segments { 0 };
    std::uint64_t lost_buffers { 0 };
    bool loss_reported { false };
    // Set this to make the manifest disagree with the files present, for example to claim a
    // segment that was not written.
    std::optional<std::uint64_t> segment_count; // default: highest index + 1
};

class DeliveryFixture : public nuvra::testing::FakeServiceTest {
protected:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so this check stops
        // the set-up here before it uses a service that did not start.
        ASSERT_FALSE(HasFatalFailure());
        root = temp.path() / "recording-audio" / "v3";
        fs::create_directories(root);
        install(kToken);
    }

    // Publishes a new configuration and replaces the client with one built from it. The order
    // matters: the client is created from the manager's current snapshot, so configure must come
    // first.
    void install(std::string const& token)
    {
        auto snapshot = configure(manager, { s_fake->origin(), token, kVersion });
        ASSERT_TRUE(snapshot) << snapshot.error();
        auto made = HttpClient::create(**manager.current(), { std::chrono::seconds(15), 1024 * 1024, s_fake->settings() });
        ASSERT_TRUE(made) << made.error();
        client.emplace(std::move(*made));
    }

    // A table's next row starts on an empty store, with no memory of earlier passes and a
    // fresh configuration.
    void start_row()
    {
        // Only the store, the memory and the configuration are renewed. The clock fields, the
        // disavowal and the fake service's state carry over, so a row that depends on them has to
        // set them itself.
        fs::remove_all(root);
        fs::create_directories(root);
        memory = {};
        install(kToken);
    }

    ClientOptions client_options(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const
    {
        return { timeout, 1024 * 1024, s_fake->settings() };
    }

    fs::path dir(std::string const& id) const { return root / id; }

    void make(LocalRecording const& r) const
    {
        fs::create_directories(dir(r.id));
        // Segments are numbered from 0, so files 0 and 2 give a count of 3 with a gap at 1. With
        // no segments the count is 0, which also avoids reading rbegin() of an empty map.
        std::uint64_t count = r.segment_count.value_or(r.segments.empty() ? 0 : r.segments.rbegin()->first + 1);
        RecordingManifest manifest { r.id, r.status, kNow - r.age_ms, count, r.lost_segments, r.lost_buffers, r.loss_reported };
        ASSERT_TRUE(write_manifest_file(dir(r.id), manifest));
        if (r.context)
            ASSERT_TRUE(write_delivery_context(dir(r.id), { "session-1", kClient }));
        for (auto const& [index, size] : r.segments)
            write_segment_file(r.id, index, recording_shared::wav_file_bytes(pcm_bytes(size, index)));
    }

    void write_segment_file(std::string const& id, std::uint64_t index, std::vector<std::uint8_t> const& bytes) const
    {
        ASSERT_TRUE(recording_shared::write_file_atomic(dir(id), segment_file_name(index), bytes));
    }

    // A folder that can't be listed gives the same empty result as one with no segments.
    std::vector<std::uint64_t> local_indexes(std::string const& id) const
    {
        std::vector<std::uint64_t> out;
        auto listed = list_segment_files_in_dir(dir(id));
        if (listed)
            for (auto const& s : *listed)
                out.push_back(s.segment_index);
        return out;
    }

    std::optional<RecordingManifest> manifest(std::string const& id) const
    {
        // A failed read and a manifest that isn't there both come back as nullopt.
        auto read = read_manifest(dir(id));
        return read ? *read : std::nullopt;
    }

    // Confirms a segment on the service the way a pass would: a real upload.
    void confirm_on_service(std::string const& id, std::uint64_t index, std::size_t size) const
    {
        auto bytes = pcm_bytes(size, index);
        // The hash and the body cover the bare PCM, without the WAV header that make puts in the
        // local file. The cast is needed because this helper is const and the upload is called on
        // a mutable client.
        auto uploaded = const_cast<HttpClient&>(*client).upload_segment(id, kClient, index, nuvra::testing::sha256_hex(as_string(bytes)), as_string(bytes));
        ASSERT_TRUE(uploaded) << uploaded.error().message;
    }

    std::expected<DeliveryRunSummary, std::string> run() { return sync_once(root, *client, disavowal, memory, clock); }

    // Requests of the pass (the service's log), by endpoint.
    static std::map<std::string, int> endpoint_counts()
    {
        // Endpoints with no requests are absent rather than 0. The whole log is counted, so
        // uploads made by confirm_on_service show up here too unless the log was reset.
        std::map<std::string, int> out;
        for (auto const& entry : s_fake->log())
            out[entry["endpoint"].get<std::string>()] += 1;
        return out;
    }

    static std::vector<Json> incidents(std::string const& id)
    {
        std::vector<Json> out;
        auto view = s_fake->recording(id);
        // A recording the service doesn't return as an object gives no incidents. Only the code
        // and details are kept, so comparisons don't depend on other fields.
        if (view.is_object())
            for (auto const& incident : view["incidents"])
                out.push_back(Json { { "code", incident["code"] }, { "details", incident["details"] } });
        return out;
    }

    nuvra::testing::TempDir temp { "nuvra-delivery" };
    fs::path root;
    recording_shared::ConfigManager manager;
    ServerDisavowal disavowal;
    PassMemory memory;
    std::uint64_t wall = kNow;
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    // The lambdas read the fields at each call, so a change to wall or steady shows at the next
    // clock read without rebuilding the clock.
    PassClock clock { [this] { return wall; }, [this] { return steady; } };
    std::optional<HttpClient> client;
};

}
