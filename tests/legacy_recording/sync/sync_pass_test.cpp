// What one sync pass does with each kind of stored recording, against the local service.

#include "sync_fixture.hpp"

#include <fstream>
#include <thread>

namespace nuvra::legacy_recording::test {
namespace {

constexpr char const* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string seconds_ago(int seconds)
{
    return support::rfc3339_utc(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

TEST(SyncTimes, rfc3339_reads_what_the_store_writes_and_refuses_the_rest)
{
    auto at = std::chrono::system_clock::now();
    auto parsed = parse_rfc3339(support::rfc3339_utc(at));
    ASSERT_TRUE(parsed);
    // Allows for digits lost in the text: the clock may tick finer than the written fraction, but
    // the loss must stay below a microsecond.
    EXPECT_LT(std::chrono::abs(*parsed - at), std::chrono::microseconds(1));
    // The offset is subtracted: 01:00 at +01:00 is 00:00 UTC, the epoch.
    EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00"), std::chrono::system_clock::time_point {});
    // The fraction counts by its decimal place, so .5 is 500 milliseconds and the sum is 1500, not
    // 1005.
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:01.5Z"), std::chrono::system_clock::time_point {} + std::chrono::milliseconds(1500));
    // In turn: empty text, month 13, 30 February, a space for the T, no zone, a point without
    // digits, and a character after the zone. The day is thus checked against its month, and the
    // whole text has to be consumed.
    for (char const* bad : { "", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-16 11:00:00Z", "2026-12-16T11:00:00", "2026-12-16T11:00:00.Z", "2026-12-16T11:00:00Zx" })
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST_F(SyncFixture, a_live_recording_is_kept_alive_and_delivered_while_a_stale_leftover_is_not_kept_alive)
{
    LocalRecording live { kUuid, "active" };
    live.stop_requested = false;
    live.closed = false;
    live.segment_sizes = { 6400, 6400 };
    make(live);
    LocalRecording stale { "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "active" };
    stale.stop_requested = false;
    stale.closed = false;
    stale.segment_sizes = { 3200 };
    // At 31 seconds the pass already treats the recording as left over, though its status still
    // says active.
    stale.heartbeat_at = seconds_ago(31);
    make(stale);
    auto s = run();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->server_heartbeat_count, 1u);
    EXPECT_EQ(s->uploaded_segment_count, 3u) << "its audio is still delivered";
    EXPECT_EQ(service_view(kUuid)["heartbeats"], 1);
    EXPECT_EQ(service_view(stale.uuid)["heartbeats"], 0);
    EXPECT_TRUE(fs::exists(dir(kUuid))) << "not stopped: the recording stays";
}

// The id becomes part of request paths, so the pass has to check recordingUuid itself and not just
// the folder name.
TEST_F(SyncFixture, a_record_whose_ids_are_not_uuids_is_skipped_without_a_request)
{
    LocalRecording good { kUuid };
    make(good);
    // A record copied in by hand: its folder name is fine, its recordingUuid is not.
    std::string const odd = "2c5ea4c0-4067-11e9-8bad-9b1deb4d3b7d";
    fs::create_directories(dir(odd));
    auto now = support::rfc3339_now();
    store::StoredRecording record { odd, kSession, "../../api/x", kClient, "active", now, now, now, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt };
    // Written directly, bypassing make. The temporary stream is closed at the end of this
    // statement, so the record is on disk before the pass reads it.
    std::ofstream(dir(odd) / "recording.json") << support::json::dump(store::to_json(record));
    auto s = run();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->scanned_recording_count, 2u);
    EXPECT_EQ(s->processed_recording_count, 1u);
    for (auto const& entry : fake().log())
        EXPECT_EQ(entry["path"].get<std::string>().find(".."), std::string::npos) << entry["path"];
}

TEST_F(SyncFixture, a_terminal_stop_request_still_delivers_and_confirmed_audio_is_dropped_locally_without_upload)
{
    LocalRecording r { kUuid };
    // With the stop already declared, this one pass may remove the folder; the next test shows the
    // two passes needed otherwise.
    r.declared = true;
    make(r);
    fake().fault(Json { { "match", { { "endpoint", "legacy-stop-request" } } }, { "times", 1 },
        { "action", { { "status", 410 }, { "json", { { "message", "recovery window expired" } } } } } });
    // Index 0 is already on the service (an upload whose local delete was lost).
    auto bytes = pcm_bytes(6400, 0);
    ASSERT_TRUE(client->upload_segment(kUuid, { 0, bytes.size(), support::sha256_hex(bytes), bytes }, kClient));
    // Gives the service the count of three directly, since the pass's own stop request is answered
    // with the 410.
    fake().call("PATCH", std::string("legacy-recordings/") + kUuid, Json { { "status", "stopping" }, { "expected_segment_count", 3 } });
    auto s = run();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->terminal_error_count, 1u);
    EXPECT_EQ(s->blocked_recording_count, 0u);
    EXPECT_EQ(s->skipped_already_confirmed_segment_count, 1u);
    EXPECT_EQ(s->uploaded_segment_count, 2u);
    EXPECT_EQ(s->deleted_local_recording_count, 1u) << "declared at the start of the pass: removed in the same pass";
    EXPECT_FALSE(fs::exists(dir(kUuid)));
    // Still one, from the upload made before the pass: of three segments, one was skipped and two
    // were sent.
    EXPECT_EQ(service_view(kUuid)["upload_counts"]["0"], 1);
    expect_delivered_or_kept(kUuid, r.segment_sizes);
}

TEST_F(SyncFixture, a_recording_declared_in_a_pass_is_removed_by_the_next_and_all_confirmed_while_closed_is_not_blocked)
{
    LocalRecording r { kUuid };
    make(r);
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->declared_stop_manifest_count, 1u);
    EXPECT_EQ(first->uploaded_segment_count, 3u);
    EXPECT_EQ(first->deleted_local_recording_count, 0u);
    // The folder has to survive the first pass with the declaration time in its record; the second
    // pass then removes it.
    ASSERT_TRUE(record(kUuid));
    EXPECT_TRUE(record(kUuid)->stop_manifest_declared_at);
    // A segment whose local delete was lost comes back: the closed service holds it.
    put_segment(kUuid, 1, pcm_bytes(6400, 1));
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->skipped_already_confirmed_segment_count, 1u);
    EXPECT_EQ(second->blocked_recording_count, 0u);
    EXPECT_EQ(second->deleted_local_recording_count, 1u);
    EXPECT_FALSE(fs::exists(dir(kUuid)));
    expect_delivered_or_kept(kUuid, r.segment_sizes);
}

}
}

namespace nuvra::legacy_recording::test {
namespace {

TEST_F(SyncFixture, the_worker_delivers_on_its_own_and_shutting_it_down_ends_a_long_pass_at_the_next_segment)
{
    LocalRecording r { kUuid };
    r.segment_sizes.assign(20, 3200);
    make(r);
    // Each completion is held for 250 ms, so twenty segments take at least five seconds in
    // sequence and the two-second limit below can only be met by stopping early. The 100 repeats
    // are more than the segments need.
    fake().fault(Json { { "match", { { "endpoint", "legacy-complete" } } }, { "times", 100 }, { "action", { { "delayMs", 250 } } } });
    auto env = SyncWorkerEnvironment::system();
    env.client_options = options();
    auto started_at = std::chrono::steady_clock::now();
    {
        // The inner scope ends the worker: its destructor has to shut it down and return before
        // the clock is read again.
        NativeRecordingSyncWorkerManager worker(env);
        ASSERT_TRUE(worker.start(root, config));
        // Waits for two confirmations, so that the shutdown falls inside a pass that is under way.
        while (service_view(kUuid)["confirmed_segment_indexes"].size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Restarted here, so the wait for the confirmations is not counted as shutdown time.
        started_at = std::chrono::steady_clock::now();
    }
    auto shutdown = std::chrono::steady_clock::now() - started_at;
    EXPECT_LT(shutdown, std::chrono::seconds(2)) << "the pass of 20 slow segments was not waited out";
    auto confirmed = service_view(kUuid)["confirmed_segment_indexes"].size();
    EXPECT_LT(confirmed, 20u);
    // Confirmed and stored segments have to add up to twenty: with 3 confirmed, 17 remain. A
    // confirmed segment's local copy must therefore be gone once the worker has ended.
    EXPECT_EQ(local_indexes(kUuid).size(), 20u - confirmed) << "what was not confirmed is still stored";
}

}
}
