// The sync pass against the real local service under the faults a network and a disk
// give: each row ends with every stored segment delivered exactly once, or still stored
// with its recording in a status that says why, never removed unconfirmed.

#include "sync_fixture.hpp"

#include <sys/mount.h>
#include <fstream>
#include <functional>
#include <set>

namespace nuvra::legacy_recording::test {
namespace {

constexpr char const* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Belongs to the recording with the damaged file, so the two folders cannot be confused.
constexpr char const* kOther = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Builds a rule for the local service: let the first skip matching calls through, then apply the
// action to the next times calls. With times 1 and skip 1 the first call succeeds and the second
// gets the fault.
Json fault(std::string const& endpoint, Json action, int times = 1, int skip = 0)
{
    return Json { { "match", { { "endpoint", endpoint } } }, { "times", times }, { "skip", skip }, { "action", std::move(action) } };
}

// One fault and its expected outcome. The first pass is checked apart from the end state, because
// a row may have to fail first and recover later.
struct FaultRow {
    char const* name;
    std::function<void(SyncFixture&)> arrange;
    // What the row's first pass must report, then the end state (after later passes).
    std::function<void(NativeRecordingSyncRunSummary const&)> first_pass;
    // Kept rows must also give the status and the full error text below; delivered rows leave them
    // empty, and they are not read.
    enum class End { Delivered,
        Kept } end;
    char const* kept_status = "";
    char const* kept_error = "";
};

// The parameter interface is added here and not in SyncFixture, so the same fixture also serves
// the plain tests further down.
class SyncFaults : public SyncFixture, public ::testing::WithParamInterface<FaultRow> { };

// The recording is made before the fault is arranged: some rows alter its files or its entry on
// the service, and the calls that set it up must not use up a rule meant for the pass.
TEST_P(SyncFaults, every_stored_segment_is_delivered_once_or_kept_with_a_clear_status)
{
    auto const& row = GetParam();
    LocalRecording r { kUuid };
    make(r);
    row.arrange(*this);
    // A failed ASSERT inside make or the row's setup just leaves that function, so it has to be
    // picked up here before a pass runs.
    ASSERT_FALSE(HasFatalFailure());
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    row.first_pass(*first);
    // The 401 row: a new configuration (new token, new lease) resumes delivery.
    if (!client->lease_active())
        install("tok-SECRET-sync-0002");
    // With the first pass this makes six, enough to use up the longest rule of three calls. For
    // kept rows the extra passes show that the status and the audio hold although the service has
    // stopped failing.
    run_passes(5);
    if (row.end == FaultRow::End::Delivered) {
        EXPECT_FALSE(fs::exists(dir(kUuid))) << "the delivered recording is removed locally";
        auto view = service_view(kUuid);
        // These are the indexes of the three default segments made above.
        EXPECT_EQ(view["confirmed_segment_indexes"], Json::array({ 0, 1, 2 }));
        EXPECT_EQ(view["recording_status"], "closed");
    } else {
        auto kept = record(kUuid);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->status, row.kept_status);
        EXPECT_EQ(kept->last_error, row.kept_error);
    }
    // Looks at the bytes and the confirmations segment by segment, which the status checks above
    // do not.
    expect_delivered_or_kept(kUuid, r.segment_sizes);
}

// A passing fault must leave the recording open for later passes. The two counts are unsigned, so
// a sum of zero means that both are zero.
void retryable_once(NativeRecordingSyncRunSummary const& s)
{
    EXPECT_EQ(s.retryable_error_count, 1u);
    EXPECT_EQ(s.blocked_recording_count + s.failed_recording_count, 0u);
}

// The row names become test names, so they use letters, digits and underscores. The 429 row
// carries a message about a finalized recording on purpose: it must count as retryable, so the
// status code outweighs the wording.
INSTANTIATE_TEST_SUITE_P(Rows, SyncFaults,
    ::testing::Values(
        FaultRow { "upload_url_503_three_times",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-upload-url", { { "status", 503 }, { "json", { { "code", "busy" } } } }, 3)); },
            [](auto const& s) {
                retryable_once(s);
                // The fault hits the request for an upload URL, without which no audio can go out,
                // so nothing is uploaded in this pass.
                EXPECT_EQ(s.uploaded_segment_count, 0u);
            },
            FaultRow::End::Delivered },
        FaultRow { "complete_429",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-complete", { { "status", 429 }, { "json", { { "code", "throttled" }, { "message", "recording_already_finalized" } } } })); },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "unauthorized_mid_pass_revokes_and_a_new_configuration_resumes",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-upload-url", { { "status", 401 }, { "json", { { "code", "not_authenticated" } } } }, 1, 1)); },
            [](auto const& s) {
                // The rule lets one request for an upload URL through and answers the second with
                // 401, so one segment is delivered before the lease is revoked.
                EXPECT_EQ(s.uploaded_segment_count, 1u);
                EXPECT_EQ(s.retryable_error_count, 1u);
            },
            FaultRow::End::Delivered },
        FaultRow { "terminal_phrase_on_complete_blocks_and_keeps_the_audio",
            [](SyncFixture&) {
                // The message sent here is the text the row expects as the recording's last error,
                // so the service's own words must reach the local record.
                SyncFixture::fake().fault(fault("legacy-complete", { { "status", 409 }, { "json", { { "code", "closed" }, { "message", "This recording is not accepting audio segments." } } } }));
            },
            [](auto const& s) {
                // The rule applies once, yet the recording must still be blocked after the later
                // passes: a terminal answer is not tried again.
                EXPECT_EQ(s.blocked_recording_count, 1u);
                EXPECT_EQ(s.terminal_error_count, 1u);
            },
            FaultRow::End::Kept, "blocked", "This recording is not accepting audio segments." },
        FaultRow { "presigned_401_does_not_revoke",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-storage", { { "status", 401 }, { "text", "expired" } })); },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "status_stalls_past_the_time_out",
            [](SyncFixture& f) {
                // Replaces the client with one that gives up after 1500 ms, well short of the 4000
                // ms delay, so the row ends quickly.
                f.install(kToken, std::chrono::milliseconds(1500));
                SyncFixture::fake().fault(fault("legacy-status", { { "delayMs", 4000 }, { "stall", true } }));
            },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "presigned_upload_stalls_past_the_low_speed_limit",
            [](SyncFixture& f) {
                // The same shortened value also sets the stall limit for uploads, which is the one
                // this row runs into.
                f.install(kToken, std::chrono::milliseconds(1500));
                SyncFixture::fake().fault(fault("legacy-storage", { { "stall", true } }));
            },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "connection_reset_mid_body",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-status", { { "status", 200 }, { "text", "{\"recording_uuid\":\"0f8fad5b\"," }, { "truncateAfterBytes", 12 } })); },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "presigned_connection_reset",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-storage", { { "reset", true } }, 2)); },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "malformed_status_json",
            [](SyncFixture&) { SyncFixture::fake().fault(fault("legacy-status", { { "status", 200 }, { "text", "{\"recording_uuid\": nope}" } })); },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "manifest_closed_with_an_unconfirmed_segment_blocks_and_keeps_everything",
            [](SyncFixture&) {
                // No fault rule here: the service's own entry is closed with three segments
                // expected while none has been uploaded, so all three local ones are still
                // pending.
                SyncFixture::fake().call("PATCH", std::string("legacy-recordings/") + kUuid,
                    Json { { "status", "closed" }, { "audio_segments_closed_at", "2026-12-16T11:00:00Z" }, { "expected_segment_count", 3 } });
            },
            [](auto const& s) {
                EXPECT_EQ(s.blocked_recording_count, 1u);
                EXPECT_EQ(s.uploaded_segment_count, 0u);
            },
            FaultRow::End::Kept, "blocked", "Recording no longer accepts pending local audio segments." },
        FaultRow { "redirect_302_is_not_followed",
            [](SyncFixture&) {
                // The target lies outside the local service, so following the redirect could not
                // deliver anything. The rule is spent after one answer and a later pass gets the
                // real one.
                SyncFixture::fake().fault(fault("legacy-upload-url", { { "status", 302 }, { "headers", { { "location", "https://example.com/elsewhere" } } }, { "text", "" } }));
            },
            [](auto const& s) { retryable_once(s); }, FaultRow::End::Delivered },
        FaultRow { "audio_changed_on_disk_is_not_sent",
            [](SyncFixture& f) {
                // Opened for reading and writing so that the file is not truncated. Two bytes
                // change, 10 and 41 to 88 and 88, while the size stays 6400, so the checksum alone
                // can tell.
                std::ofstream(f.dir(kUuid) / "segments" / "000001.pcm", std::ios::binary | std::ios::in | std::ios::out).write("XX", 2);
            },
            [](auto const& s) {
                EXPECT_EQ(s.failed_recording_count, 1u);
                // Three segments were stored and one is sent: the pass gives up on this recording
                // at the mismatch and does not go on to the rest.
                EXPECT_EQ(s.uploaded_segment_count, 1u);
            },
            FaultRow::End::Kept, "failed", "Audio segment 1 does not match its stored SHA-256 checksum; it was not uploaded." }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(SyncFixture, a_damaged_recording_json_of_another_recording_does_not_hold_up_delivery)
{
    LocalRecording good { kUuid };
    make(good);
    // Laid out by hand because make would write a complete record.
    fs::create_directories(dir(kOther) / "segments");
    // The text breaks off after a key, so it cannot be parsed. The temporary stream closes at the
    // end of the statement, which puts the bytes on disk before the pass.
    std::ofstream(dir(kOther) / "recording.json") << "{\"id\": \"" << kOther << "\", \"status\": ";
    // The segment itself is valid, so the broken record is the one thing wrong with this
    // recording.
    put_segment(kOther, 0, pcm_bytes(3200, 0));
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // Both folders are counted as scanned, but just the readable one as processed; the pass as a
    // whole still succeeds.
    EXPECT_EQ(first->scanned_recording_count, 2u);
    EXPECT_EQ(first->processed_recording_count, 1u);
    EXPECT_EQ(first->uploaded_segment_count, 3u);
    run_passes(2);
    EXPECT_FALSE(fs::exists(dir(kUuid)));
    expect_delivered_or_kept(kUuid, good.segment_sizes);
    // The damaged one is left exactly as it was, audio included.
    EXPECT_TRUE(fs::exists(dir(kOther) / "segments" / "000000.pcm"));
    EXPECT_TRUE(fs::exists(dir(kOther) / "recording.json"));
}

TEST_F(SyncFixture, a_full_disk_delays_the_removal_but_loses_nothing)
{
    // A 256 kB tmpfs holding the store, filled up once the audio is in.
    fs::path mount_point = temp.path() / "small";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // Unmounts on the way out of the test, also after a failed ASSERT, and before the fixture's
    // temp folder is removed. The lazy detach works even if a file there is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount { mount_point };
    // The helpers and the pass read root when they are called, so this moves them all to the small
    // disk. The storage root has to be prepared again, as SetUp did that for the old place.
    root = mount_point / "v2";
    ASSERT_TRUE(store::ensure_storage_root_at(root));
    LocalRecording r { kUuid };
    make(r);
    // Writes small blocks and flushes after each, so a full disk makes the stream fail soon and
    // ends the loop with little room left.
    auto fill = [&](char const* name) {
        std::ofstream filler(mount_point / name, std::ios::binary);
        std::vector<char> block(512, 'x');
        while (filler.write(block.data(), block.size()))
            filler.flush();
    };
    // Comes after make, whose 16000 bytes of audio fit easily into the empty 256 kB.
    fill("filler");
    // The declaration cannot be recorded locally: it is sent again by the next pass, and
    // the recording stays (empty of audio once everything is confirmed) until it can be.
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // Counts declarations recorded locally, so it stays zero although the service has received
    // one.
    EXPECT_EQ(first->declared_stop_manifest_count, 0u);
    EXPECT_EQ(first->uploaded_segment_count, 3u);
    fill("filler-2"); // what the deleted audio freed is taken again
    run_passes(2);
    EXPECT_TRUE(fs::exists(dir(kUuid)));
    // Confirmed audio is deleted even on the full disk; what remains is the recording's folder,
    // waiting for its declaration to be written.
    EXPECT_EQ(local_indexes(kUuid), std::vector<std::uint64_t> {});
    expect_delivered_or_kept(kUuid, r.segment_sizes);
    // With room again, the declaration can be written and the recording removed within the next
    // two passes.
    fs::remove(mount_point / "filler");
    fs::remove(mount_point / "filler-2");
    run_passes(2);
    EXPECT_FALSE(fs::exists(dir(kUuid)));
    // Declared again at every pass until it could be recorded, always with the same count.
    auto counts = service_view(kUuid)["stop_counts"];
    // The first pass and the two on the refilled disk make three declarations; those after the
    // space is freed come on top.
    EXPECT_GE(counts.size(), 3u);
    for (auto const& c : counts)
        EXPECT_EQ(c, 3);
}

}
}
