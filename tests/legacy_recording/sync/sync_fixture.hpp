/*
 * Lays out recordings in a temporary store, registers them with the local service and compares
 * both sides after sync passes. SetUp prepares the store and calls install, which fills the
 * configuration slot and builds the client from it; run then sends the store through that client,
 * so it needs SetUp first. Segment bytes come from a fixed pattern, which lets the final check
 * rebuild what the service should hold from the sizes alone. The service is shared through a
 * static of the base class, while the store, the configuration and the client belong to a single
 * test.
 */
#pragma once
// A legacy store in a temp folder, the sync configuration pointing at the real local
// service, and helpers to lay out recordings and read what each side holds.

#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_http.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "support/hashing.hpp"
#include "support/http_fake_service.hpp"
#include "support/times.hpp"
#include "test_support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::legacy_recording::test {

using Json = support::json::Json;
namespace fs = std::filesystem;

inline constexpr char const* kToken = "tok-SECRET-sync-0001";
inline constexpr char const* kVersion = "0.5.2";
// The same client and session go into the local record and the service's entry, so the two sides
// agree on whose recording it is.
inline constexpr char const* kClient = "client-1";
inline constexpr char const* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The same size and index give the same bytes, so expected audio need not be stored. Index 0
// starts 3, 34, 65 and index 1 starts 10, 41, 72, so two segments of equal size still differ.
inline std::vector<std::uint8_t> pcm_bytes(std::size_t n, std::uint64_t index)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + index * 7 + 3) & 0xFF);
    return out;
}

// The defaults describe a finished capture whose stop has not been declared yet, with all its
// audio still to be sent.
struct LocalRecording {
    std::string uuid;
    std::string status { "pending_stop" };
    // The number of entries also becomes the expected segment count, here 3, when the capture is
    // closed.
    std::vector<std::size_t> segment_sizes { 6400, 6400, 3200 };
    bool stop_requested { true };
    bool closed { true };        // captureClosedAt and expectedSegmentCount set
    bool declared { false };     // stopManifestDeclaredAt set
    std::string heartbeat_at {}; // default: now
};

class SyncFixture : public nuvra::testing::FakeServiceTest {
public:
    // Public and static so that the fault rows, which are lambdas outside the class, can reach the
    // service.
    static nuvra::testing::FakeService& fake() { return *s_fake; }

    void SetUp() override
    {
        FakeServiceTest::SetUp();
        // A failed ASSERT in the base class returns just from its own SetUp, so it is checked
        // before the service is used.
        ASSERT_FALSE(HasFatalFailure());
        root = temp.path() / "recording-audio" / "v2";
        ASSERT_TRUE(store::ensure_storage_root_at(root));
        install(kToken);
        s_fake->call("PUT", "legacy-config", Json { { "extraUploadHeadersAllowed", Json::array() } });
    }

    // One value sets the overall, the connect and the stall limit, so a row with a short time-out
    // covers whichever of them it hits.
    SyncClientOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const
    {
        SyncClientOptions o;
        o.timeout = timeout;
        o.upload_connect_timeout = timeout;
        o.upload_stall_timeout = timeout;
        o.transport = s_fake->settings();
        return o;
    }

    // Replacing the configuration revokes the lease the current client holds, so the client is
    // rebuilt in the same step. A failed ASSERT leaves just this function; callers must check for
    // it.
    void install(std::string const& token, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        auto snapshot = recording_native_sync_configure(config, { s_fake->origin(), token, kVersion });
        ASSERT_TRUE(snapshot) << snapshot.error();
        auto made = NativeRecordingHttpClient::create(*config.current_active(), options(timeout));
        ASSERT_TRUE(made) << made.error();
        client.emplace(std::move(*made));
    }

    static store::NativeRecordingStorageIdentity identity(std::string const& uuid) { return { kSession, uuid, kClient }; }

    fs::path dir(std::string const& uuid) const { return root / "recordings" / uuid; }

    // The local recording and the service's view of it (declared "recording").
    void make(LocalRecording const& r, bool on_service = true) const
    {
        // One reading of the clock is used for all the times set here, so none of them is out of
        // order.
        std::string const now = support::rfc3339_now();
        // Filled by position, so the values must follow the order of the record's fields. The
        // identifier is used twice, and the four optional fields start empty until the flags below
        // set them.
        store::StoredRecording record { r.uuid, kSession, r.uuid, kClient, r.status, now, now,
            r.heartbeat_at.empty() ? now : r.heartbeat_at, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt };
        if (r.stop_requested)
            record.stop_requested_at = now;
        // The closing time and the count are set together: a closed capture is one whose number of
        // segments is known.
        if (r.closed) {
            record.capture_closed_at = now;
            record.expected_segment_count = r.segment_sizes.size();
        }
        if (r.declared)
            record.stop_manifest_declared_at = now;
        ASSERT_TRUE(store::write_recording_to_root(root, record));
        for (std::size_t i = 0; i < r.segment_sizes.size(); ++i)
            put_segment(r.uuid, i, pcm_bytes(r.segment_sizes[i], i));
        // Without this the recording exists locally but the service has no entry for it.
        if (on_service)
            s_fake->call("POST", "legacy-recordings", Json { { "recording_uuid", r.uuid }, { "client_instance_id", kClient }, { "session_uuid", kSession } });
    }

    void put_segment(std::string const& uuid, std::uint64_t index, std::vector<std::uint8_t> bytes) const
    {
        store::StoredAudioSegment segment;
        segment.metadata = { store::segment_id(uuid, index), kSession, uuid, index, bytes.size(), bytes.size() / 32,
            support::sha256_hex(bytes), support::rfc3339_now() };
        // Moved after the metadata is built, because the size and the checksum are taken from
        // these bytes. For 6400 bytes the derived count is 6400 / 32 = 200.
        segment.bytes = std::move(bytes);
        auto written = store::write_segment_to_dir(dir(uuid) / "segments", segment);
        ASSERT_TRUE(written) << written.error();
    }

    // A listing that fails reads as no segments. In the final check an unconfirmed segment then
    // counts as lost, so the error does not pass unnoticed there.
    std::vector<std::uint64_t> local_indexes(std::string const& uuid) const
    {
        auto listed = store::get_native_segment_indexes_in_root(root, uuid);
        return listed ? *listed : std::vector<std::uint64_t> {};
    }

    // A missing record and one that cannot be read both come back empty, so callers must test the
    // result before using it.
    std::optional<store::StoredRecording> record(std::string const& uuid) const
    {
        auto read = store::read_recording_from_dir_if_exists(dir(uuid));
        return read ? *read : std::nullopt;
    }

    static Json service_view(std::string const& uuid) { return s_fake->call("GET", "legacy-recordings/" + uuid); }

    std::expected<NativeRecordingSyncRunSummary, std::string> run() { return sync_once(root, *client); }

    // Passes until nothing is left locally of the recordings or the passes run out.
    void run_passes(int passes)
    {
        // Runs the full number of passes, so a pass over an already emptied store must succeed
        // too.
        for (int i = 0; i < passes; ++i) {
            auto summary = run();
            ASSERT_TRUE(summary) << summary.error();
        }
    }

    // Every stored segment was delivered exactly once (the service holds its very bytes,
    // confirmed, never uploaded again after) or is still stored with the recording in a
    // status that says why; nothing was removed unconfirmed.
    void expect_delivered_or_kept(std::string const& uuid, std::vector<std::size_t> const& sizes) const
    {
        auto view = service_view(uuid);
        auto local = local_indexes(uuid);
        std::set<std::uint64_t> confirmed;
        for (auto const& i : view["confirmed_segment_indexes"])
            confirmed.insert(i.get<std::uint64_t>());
        // Goes by the segments that were made, not by what is on disk, so one that vanished from
        // both sides is still looked for.
        for (std::uint64_t i = 0; i < sizes.size(); ++i) {
            bool kept = std::ranges::find(local, i) != local.end();
            // Confirmation decides which rule applies; a confirmed segment may or may not still
            // have its local copy.
            if (confirmed.contains(i)) {
                auto bytes = s_fake->control("GET", fmt::format("legacy-recordings/{}/segments/{}", uuid, i));
                auto expected = pcm_bytes(sizes[i], i);
                auto held = view["segments"][std::size_t(0)];
                for (auto const& s : view["segments"])
                    if (s["index"] == i)
                        held = s;
                // The checksum is computed from the rebuilt pattern, not from the local file,
                // which may be gone by now.
                EXPECT_EQ(held["sha256"], support::sha256_hex(expected)) << uuid << " index " << i;
                // An index with no entry counts as zero uploads after confirmation.
                EXPECT_EQ(view["uploads_after_confirmation"].value(std::to_string(i), 0), 0) << uuid << " index " << i;
            } else {
                EXPECT_TRUE(kept) << uuid << " index " << i << " was removed locally but the service never confirmed it";
                auto r = record(uuid);
                ASSERT_TRUE(r) << uuid;
                // Audio still held under a waiting status fails here, so call this when the passes
                // should have settled the recording.
                EXPECT_TRUE(r->status == "failed" || r->status == "blocked") << uuid << " keeps audio in status " << r->status;
                EXPECT_FALSE(r->last_error.empty()) << uuid;
            }
        }
        // Checked for both outcomes: the service must have noted no violation during the test.
        EXPECT_EQ(s_fake->violations(), Json::array());
    }

    // Declared first and so destroyed last, after the client and the configuration.
    nuvra::testing::TempDir temp { "nuvra-sync" };
    fs::path root;
    NativeRecordingSyncConfigManager config;
    // Empty until install runs, since a client can be built only from an active configuration.
    std::optional<NativeRecordingHttpClient> client;
};

}
