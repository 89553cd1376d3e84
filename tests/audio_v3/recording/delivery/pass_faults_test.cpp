// Passes run again and again against the real fake service while it misbehaves: every
// segment must reach the service exactly once, byte for byte, and no local file may go
// before the service holds it.
#include "delivery_fixture.hpp"

#include <set>

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

using Status = RecordingStatus;

// One scenario for drive(). The faults and the config are set on the service before the first
// pass. The table below fills the fields by position and leaves trailing ones to their defaults,
// so a new field belongs at the end.
struct FaultRow {
    char const* name;
    std::vector<Json> faults;
    Json config = Json::object(); // service configuration for the first passes
    // Request timeout of the client built for the row. The stall rows cut it to 2 s so that a
    // request that never gets its answer costs the test little real time.
    std::chrono::milliseconds timeout { std::chrono::seconds(15) };
    // True demands at least one retryable error over all passes, which shows that the faults were
    // really felt; only the faultless row turns it off.
    bool expect_retryable { true };
    // Allows the lease to become inactive during the row; drive() then installs a new token. In
    // other rows a lost lease is a failure.
    bool reconfigure_after_401 { false };
};

// Builds one fault rule. An empty `times` or `probability` leaves its key out instead of sending
// null, so the 30 % rules pass nullopt for `times` to drop the default of 1.
Json rule(Json match, Json action, std::optional<int> times = 1, std::optional<double> probability = std::nullopt, char const* when = "before")
{
    Json r { { "match", std::move(match) }, { "when", when }, { "action", std::move(action) } };
    if (times)
        r["times"] = *times;
    if (probability)
        r["probability"] = *probability;
    return r;
}
Json on(char const* endpoint) { return Json { { "endpoint", endpoint } }; }
Json status(int code, Json body = Json::object()) { return Json { { "status", code }, { "json", std::move(body) } }; }

class DeliveryFaultsTest : public DeliveryFixture {
protected:
    // Two recordings, for two ways of arriving: the first is whole on disk before the first pass,
    // the second grows while the passes run.
    static constexpr char const* kStopped = "r-stopped";
    static constexpr char const* kLive = "r-live";

    // index -> PCM size of each recording; the last one short.
    std::map<std::string, std::map<std::uint64_t, std::size_t>> const sizes {
        { kStopped, { { 0, 320'000 }, { 1, 320'000 }, { 2, 320'000 }, { 3, 320'000 }, { 4, 12'346 } } },
        { kLive, { { 0, 320'000 }, { 1, 320'000 }, { 2, 320'000 }, { 3, 2 } } },
    };

    // Every local file that is gone is held by the service.
    void expect_no_early_delete(std::string const& id, std::set<std::uint64_t> const& written)
    {
        auto view = s_fake->recording(id);
        std::set<std::uint64_t> confirmed;
        for (auto const& i : view["confirmed_segment_indexes"])
            confirmed.insert(i.get<std::uint64_t>());
        auto left = local_indexes(id);
        for (auto index : written) {
            bool present = std::ranges::find(left, index) != left.end();
            // A folder that is gone altogether is skipped here; expect_delivered_once() covers
            // that case, since it wants every index confirmed.
            if (!present && fs::exists(dir(id)))
                EXPECT_TRUE(confirmed.contains(index)) << id << " segment " << index << " deleted before the service held it";
        }
    }

    // Works from the service's view and log alone, because the local folders are gone by the time
    // it is called.
    void expect_delivered_once(std::string const& id)
    {
        auto view = s_fake->recording(id);
        auto const& expected = sizes.at(id);
        std::vector<std::uint64_t> indexes;
        for (auto const& [index, size] : expected)
            indexes.push_back(index);
        // The expected indexes come out of a std::map in ascending order, and JSON arrays compare
        // in order, so the service must list them ascending too.
        EXPECT_EQ(view["confirmed_segment_indexes"], Json(indexes)) << id;
        // Byte for byte, through the checksums of what the service holds.
        for (auto const& segment : view["segments"]) {
            auto index = segment["index"].get<std::uint64_t>();
            // The expected hash and size are those of the bare PCM, not of the WAV file on disk:
            // segment 4 of the stopped recording must count 12,346 bytes, without a header.
            EXPECT_EQ(segment["sha256"], nuvra::testing::sha256_hex(as_string(pcm_bytes(expected.at(index), index)))) << id << " " << index;
            EXPECT_EQ(segment["byte_size"], expected.at(index));
        }
        // Exactly once: no upload of an index the service already held, and at most one
        // complete answered in full per index (a complete whose answer was lost counts in
        // the confirmed set only).
        EXPECT_EQ(view["uploads_after_confirmation"], Json::object()) << id;
        std::map<std::uint64_t, int> completes;
        for (auto const& entry : s_fake->log("?endpoint=complete&recording=" + id))
            if (entry.value("status", 0) == 200 && entry.value("fault", Json()).is_null())
                completes[entry["json"]["segment_index"].get<std::uint64_t>()] += 1;
        // operator[] yields 0 for an index with no clean complete, which passes: its only
        // successful answer may have been the one lost to a fault.
        for (auto index : indexes)
            EXPECT_LE(completes[index], 1) << id << " segment " << index;
        EXPECT_EQ(view["stop_segment_count"], Json(indexes.size())) << id;
    }

    // Runs one row to the end: prepare the service and the client, repeat passes until both
    // folders are gone, then check what the service holds. A failed ASSERT leaves only this
    // function, so the caller has to look for it.
    void drive(FaultRow const& row)
    {
        s_fake->reset();
        s_fake->call("POST", "reset", Json { { "seed", 7 } });
        s_fake->declare(kStopped, kClient);
        s_fake->declare(kLive, kClient);
        if (!row.config.empty())
            s_fake->configure(row.config);
        for (auto const& f : row.faults)
            s_fake->fault(f);
        client.emplace(*HttpClient::create(**manager.current(), client_options(row.timeout)));

        make({ .id = kStopped, .status = Status::Stopped, .segments = sizes.at(kStopped) });
        // The live recording gains one segment per pass, as a recorder would, then stops.
        make({ .id = kLive, .status = Status::Recording });
        std::set<std::uint64_t> written_live;
        std::set<std::uint64_t> written_stopped;
        for (auto const& [index, size] : sizes.at(kStopped))
            written_stopped.insert(index);

        std::uint64_t retryable = 0;
        int pass = 0;
        // The bound of 60 passes turns a recording that never gets through into a failed check
        // below instead of an endless loop.
        for (; pass < 60 && (fs::exists(dir(kStopped)) || fs::exists(dir(kLive))); ++pass) {
            auto const& live = sizes.at(kLive);
            if (pass < static_cast<int>(live.size())) {
                // The pass number doubles as the segment index, and the file is written before the
                // manifest that counts it. Pass 2 writes segment 2 and a count of 3, still
                // Recording; pass 3 writes segment 3, a count of 4 and Stopped.
                write_segment_file(kLive, pass, recording_shared::wav_file_bytes(pcm_bytes(live.at(pass), pass)));
                written_live.insert(pass);
                bool last = pass + 1 == static_cast<int>(live.size());
                ASSERT_TRUE(write_manifest_file(dir(kLive),
                    { kLive, last ? Status::Stopped : Status::Recording, kNow - 1000, static_cast<std::uint64_t>(pass + 1), 0, 0, false }));
            }
            // Passes 0 to 2 run under the row's config. From pass 3 URLs live 15 minutes, so the
            // row that starts with a lifetime of -1 ms can finish.
            if (pass == 3 && !row.config.empty())
                s_fake->configure(Json { { "uploadUrlTtlMs", 15 * 60 * 1000 } });
            auto summary = run();
            ASSERT_TRUE(summary) << summary.error();
            retryable += summary->retryable_error_count;
            // Checked after each pass, because a file deleted too early could be confirmed later
            // and look right at the end.
            expect_no_early_delete(kStopped, written_stopped);
            expect_no_early_delete(kLive, written_live);
            if (!client->config().lease.is_active()) {
                ASSERT_TRUE(row.reconfigure_after_401) << "the lease was revoked unexpectedly";
                // The token goes in first, since the new client is built from the manager's
                // current configuration.
                install(fmt::format("tok-SECRET-renewed-{}", pass));
                client.emplace(*HttpClient::create(**manager.current(), client_options(row.timeout)));
            }
            // Just over the 30 s heartbeat interval, so a heartbeat is due again in each pass that
            // finds the live recording still being made.
            steady += std::chrono::seconds(31);
        }
        EXPECT_FALSE(fs::exists(dir(kStopped))) << "not delivered after " << pass << " passes";
        EXPECT_FALSE(fs::exists(dir(kLive))) << "not delivered after " << pass << " passes";
        if (row.expect_retryable)
            EXPECT_GT(retryable, 0u);
        expect_delivered_once(kStopped);
        expect_delivered_once(kLive);
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    }
};

TEST_F(DeliveryFaultsTest, EverySegmentArrivesExactlyOnceThroughFaults)
{
    // Each rule either runs out after a set count or fires with a probability of 0.3, so delivery
    // can get through within the 60 passes.
    std::vector<FaultRow> rows = {
        { "no fault", {}, Json::object(), std::chrono::seconds(15), false },
        { "30 % 503 on upload-url, the presigned PUT and complete",
            { rule(on("upload-url"), status(503), std::nullopt, 0.3), rule(on("storage"), status(503), std::nullopt, 0.3),
                rule(on("complete"), status(503), std::nullopt, 0.3) } },
        { "complete fails after a good upload (the service confirmed, the client never heard)",
            { rule(on("complete"), status(503), 3, std::nullopt, "after") } },
        { "complete fails before it is handled: a new URL, a second upload, one confirmation",
            { rule(on("complete"), status(502), 3) } },
        { "expired presigned URLs", {}, Json { { "uploadUrlTtlMs", -1 } } },
        { "a stalled upload times out and delivery resumes", { rule(on("storage"), Json { { "stall", true } }, 1) }, Json::object(),
            std::chrono::seconds(2) },
        { "a stalled status request", { rule(on("status"), Json { { "stall", true } }, 1) }, Json::object(), std::chrono::seconds(2) },
        { "connections reset mid-request",
            { rule(on("storage"), Json { { "reset", true } }, 2), rule(on("upload-url"), Json { { "status", 200 }, { "text", "{\"upload_url\":" }, { "truncateAfterBytes", 5 } }, 1) } },
        { "a 401 revokes the lease; a new configuration resumes with no loss", { rule(on("status"), status(401), 1) }, Json::object(),
            std::chrono::seconds(15), true, true },
        { "presigned 404 and 410 are retried", { rule(on("storage"), Json { { "status", 404 }, { "text", "NoSuchKey" } }, 1), rule(on("storage"), Json { { "status", 410 }, { "text", "Gone" } }, 1) } },
        { "rate limits and failing stops", { rule(on("upload-url"), status(429), 2), rule(on("stop"), status(500), 2) } },
        { "failing heartbeats and incidents", { rule(on("heartbeat"), status(503), 3) } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        start_row();
        drive(row);
        // Stops at a row that drive() abandoned halfway; after mere EXPECT failures the remaining
        // rows still run.
        if (HasFatalFailure())
            return;
    }
}

}
}
