/*
 * Runs delivery passes over local recording directories against a fake service, then checks what
 * each pass counted, left on disk and sent. The big table covers one pass per row: the service's
 * state is set up, its request log is cleared, the local directory is made, the pass runs, and
 * counters, files, manifest status, incidents and requests are compared. The later tests drive the
 * same fixture by hand where several passes or a changing clock matter, such as heartbeat spacing,
 * outages, the upload budget and a revoked lease. They share the fixture's fake service, client,
 * pass memory and the steady and wall times, which the tests move themselves.
 */
#include "delivery_fixture.hpp"

#include "test_support/log_capture.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

using Status = RecordingStatus;
using Counts = std::map<std::string, int>;

// In milliseconds, the unit of age_ms: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;
// The limit is exclusive. A blocked recording aged exactly 604,800,000 ms stays and sends nothing,
// while one aged 604,800,001 ms is purged. Its incident still says age_days "7", because the age
// is given in whole days.
constexpr std::uint64_t kSevenDays = 7 * kDay;

// The summary written sparsely: only the counters a row expects above 0.
struct Expect {
    // Rows set these by designated initialisers, which C++ accepts only in declaration order, so a
    // new counter has to be placed with the rows in mind.
    std::uint64_t heartbeat = 0, declared_stop = 0, uploaded = 0, dropped_confirmed = 0, deleted = 0, cancelled = 0, blocked = 0,
                  expired = 0, retryable = 0, terminal = 0;
};

// Fills DeliveryRunSummary by position, so the order here must follow that struct's fields.
// KeysInOrder at the end pins the same order with the values 1 to 11.
DeliveryRunSummary summary_of(Expect const& e, std::uint64_t scanned)
{
    return { scanned, e.heartbeat, e.declared_stop, e.uploaded, e.dropped_confirmed, e.deleted, e.cancelled, e.blocked, e.expired, e.retryable,
        e.terminal };
}

// What the service holds before the pass.
struct Remote {
    // When false, prepare skips the whole service side, so the other fields of Remote have no
    // effect.
    bool declared { true };
    std::optional<std::string> status;      // PATCHed recording status
    bool closed { false };                  // audio_segments_closed_at set
    // Each index must also be in the row's local segments, because prepare looks its size up there
    // with at().
    std::vector<std::uint64_t> confirmed;   // uploaded and completed before the pass
    // Together with confirmed this can close a recording without the closed flag: the row with
    // segments 0 and 1 confirmed and a stop declared with 2 is found closed by the pass, and its
    // directory is deleted.
    std::optional<std::uint64_t> stop_with; // a stop declared with this count before the pass
};

// One starting state and all that a single pass must make of it. In the files column, { {} } is a
// present but empty list, so the directory stays without segment files, whereas std::nullopt means
// the directory itself is gone. The two are easily confused when adding a row.
struct Row {
    char const* name;
    LocalRecording local;
    Remote remote;
    std::vector<Json> faults;
    Expect expect;
    // Afterwards: the directory (nullopt: removed), its segment indexes and status.
    std::optional<std::vector<std::uint64_t>> files;
    // Left as nullopt where the directory is removed, since there is no manifest left to read.
    std::optional<Status> status_after;
    std::vector<Json> incidents;
    // Compared as a whole map, so a request to an endpoint the row doesn't name fails the row too.
    Counts requests; // by endpoint; every request of the pass
};

// With "after" the service takes the request and only its answer is replaced, which leaves the
// service and the client with different views of the same segment. The times argument limits how
// many matching requests are hit.
Json fault(std::string endpoint, Json action, int times = 1, std::string when = "before")
{
    return Json { { "match", { { "endpoint", std::move(endpoint) } } }, { "times", times }, { "when", std::move(when) }, { "action", std::move(action) } };
}
Json answer(int status, Json body = Json::object()) { return Json { { "status", status }, { "json", std::move(body) } }; }
// The refusal whose effect depends on the request it answers: on a cancel it removes the
// recording, on a stop it counts as terminal while the uploads go on, and on an upload-url it
// blocks the recording.
Json closed_code() { return answer(409, { { "code", "recording_segments_closed" } }); }
// Numbers in details are written as text, "7" and not 7. The checks compare dumped JSON, where the
// two differ.
Json incident(std::string code, Json details) { return Json { { "code", std::move(code) }, { "details", std::move(details) } }; }

class DeliveryPassTest : public DeliveryFixture {
protected:
    // Builds one row's starting state, the service first and the local directory last. The ASSERT
    // inside returns from this method alone, so the caller has to look at HasFatalFailure before
    // it runs the pass.
    void prepare(Row const& row)
    {
        // The fake service is static and outlives a row, so recordings, faults and incidents of
        // the previous row must go first.
        s_fake->reset();
        if (row.remote.declared) {
            s_fake->declare(row.local.id, kClient);
            for (auto index : row.remote.confirmed)
                confirm_on_service(row.local.id, index, row.local.segments.at(index));
            if (row.remote.stop_with)
                ASSERT_TRUE(client->stop(row.local.id, kClient, *row.remote.stop_with));
            // The patch comes after the confirmed segments and the stop, so the row's status and
            // closing time have the last word on what the pass finds. It is sent even when it is
            // empty.
            Json patch = Json::object();
            if (row.remote.status)
                patch["status"] = *row.remote.status;
            if (row.remote.closed)
                patch["audio_segments_closed_at"] = "2026-12-15T10:00:00Z";
            s_fake->call("PATCH", "recordings/" + row.local.id, patch);
        }
        // Faults are added after the setup requests. Earlier, a one-time fault on stop could be
        // used up by the stop sent above instead of the one the pass sends.
        for (auto const& f : row.faults)
            s_fake->fault(f);
        // The setup has made requests of its own, a PATCH among them. Without clearing the log
        // they would be counted in endpoint_counts and no row's requests would match.
        s_fake->call("DELETE", "log");
        make(row.local);
    }

    // Compares the outcome from four sides: the counters, the disk, the incidents the service
    // holds and the requests it saw. Most checks are EXPECT, so one failing row shows several
    // differences at once.
    void check(Row const& row, DeliveryRunSummary const& got)
    {
        // Both sides are dumped to text so that a failure shows the counters by name. The scanned
        // count is 1 because a row makes one directory, and it counts even when the pass leaves
        // that directory untouched.
        EXPECT_EQ(support::json::dump(to_json(got)), support::json::dump(to_json(summary_of(row.expect, 1))));
        if (!row.files) {
            EXPECT_FALSE(fs::exists(dir(row.local.id))) << "the directory should be gone";
        } else {
            ASSERT_TRUE(fs::exists(dir(row.local.id)));
            EXPECT_EQ(local_indexes(row.local.id), *row.files);
        }
        if (row.status_after) {
            auto m = manifest(row.local.id);
            ASSERT_TRUE(m);
            EXPECT_EQ(status_text(m->status), status_text(*row.status_after));
        }
        // These are the incidents the service holds for the recording, not the ones sent. The row
        // with a stopped recording unknown to the service has one incident request and still
        // expects an empty list here.
        EXPECT_EQ(Json(incidents(row.local.id)).dump(), Json(row.incidents).dump());
        EXPECT_EQ(endpoint_counts(), row.requests);
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    }
};

TEST_F(DeliveryPassTest, EachRuleOfOnePass)
{
    // The payload of the largest segment used here, in bytes without the header: 320,000 + 44 =
    // 320,044, the limit quoted in the gigabyte case further down. At 16 kHz mono with 2 bytes a
    // sample it is 10 seconds of audio.
    std::size_t const full = 320'000;
    // Some rows need a second look. The live recording unknown to the service has retryable 2, one
    // for the refused heartbeat and one for the refused status request. The row with service
    // status "failed" makes the heartbeat fail on purpose: an answered heartbeat would disavow the
    // recording and end its turn there, and the status rule would not be reached. In the failed
    // complete row just one upload-url is sent for two segments, since the pass leaves the
    // remaining segment for later.
    std::vector<Row> rows = {
        { "no delivery.json: never touched, whatever the status",
            { .id = "r-nocontext", .status = Status::Stopped, .segments = { { 0, full } }, .context = false }, {}, {}, {}, { { 0 } }, Status::Stopped, {}, {} },
        { "blocked exactly seven days old stays",
            { .id = "r-blocked", .status = Status::Blocked, .segments = { { 0, 100 } }, .age_ms = kSevenDays }, {}, {}, {}, { { 0 } }, Status::Blocked, {}, {} },
        { "blocked one millisecond older is purged with age_days 7",
            { .id = "r-blocked", .status = Status::Blocked, .segments = { { 0, 100 } }, .age_ms = kSevenDays + 1 }, {}, {}, { .expired = 1 }, std::nullopt,
            std::nullopt, { incident("tauri_local_residue_purged", { { "age_days", "7" }, { "residue_status", "blocked" } }) }, { { "incidents", 1 } } },
        { "old cancelled residue without delivery.json is purged too",
            { .id = "r-cancel-old", .status = Status::Cancelled, .context = false, .age_ms = 9 * kDay }, {}, {}, { .expired = 1 }, std::nullopt,
            std::nullopt, { incident("tauri_local_residue_purged", { { "age_days", "9" }, { "residue_status", "cancelled" } }) }, { { "incidents", 1 } } },
        { "cancelled: the service accepts the cancel, the recording is removed",
            { .id = "r-cancel", .status = Status::Cancelled }, {}, {}, { .cancelled = 1 }, std::nullopt, std::nullopt, {}, { { "cancel", 1 } } },
        { "cancelled: a 404 (unknown to the service) removes it",
            { .id = "r-cancel", .status = Status::Cancelled }, { .declared = false }, {}, { .cancelled = 1 }, std::nullopt, std::nullopt, {},
            { { "cancel", 1 } } },
        { "cancelled: a 410 removes it",
            { .id = "r-cancel", .status = Status::Cancelled }, {}, { fault("cancel", answer(410, { { "code", "gone" } })) }, { .cancelled = 1 },
            std::nullopt, std::nullopt, {}, { { "cancel", 1 } } },
        { "cancelled: a closed refusal (terminal) removes it",
            { .id = "r-cancel", .status = Status::Cancelled }, {}, { fault("cancel", closed_code()) }, { .cancelled = 1 }, std::nullopt, std::nullopt,
            {}, { { "cancel", 1 } } },
        { "cancelled: a 503 keeps it and counts one retryable error",
            { .id = "r-cancel", .status = Status::Cancelled }, {}, { fault("cancel", answer(503)) }, { .retryable = 1 }, { {} }, Status::Cancelled, {},
            { { "cancel", 1 } } },
        { "live recording without segments: heartbeat, no status request",
            { .id = "r-live", .status = Status::Recording }, {}, {}, { .heartbeat = 1 }, { {} }, Status::Recording, {}, { { "heartbeat", 1 } } },
        { "live recording with a segment: heartbeat, upload, delete",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, full } } }, {}, {}, { .heartbeat = 1, .uploaded = 1 }, { {} },
            Status::Recording, {}, { { "heartbeat", 1 }, { "status", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a failed heartbeat is retryable and the uploads go on",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, full } } }, {}, { fault("heartbeat", answer(503)) },
            { .uploaded = 1, .retryable = 1 }, { {} }, Status::Recording, {},
            { { "heartbeat", 1 }, { "status", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a heartbeat answered interrupted: the recording goes on, its segment uploads",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, full } } }, { .status = "interrupted" },
            { fault("heartbeat", answer(200, { { "status", "interrupted" } })) }, { .heartbeat = 1, .uploaded = 1 }, { {} }, Status::Recording, {},
            { { "heartbeat", 1 }, { "status", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a heartbeat answered cancelled disavows and reports, nothing uploads",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, full } } }, { .status = "cancelled", .closed = true }, {}, { .heartbeat = 1 },
            { { 0 } }, Status::Recording, { incident("tauri_server_invalidated_recording", { { "server_status", "cancelled" } }) },
            { { "heartbeat", 1 }, { "incidents", 1 } } },
        { "stopped and open: declare the stop, upload all, keep the directory for a later pass",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, full }, { 1, 1000 } } }, {}, {},
            { .declared_stop = 1, .uploaded = 2 }, { {} }, Status::Stopped, {},
            { { "status", 1 }, { "stop", 1 }, { "upload-url", 2 }, { "storage", 2 }, { "complete", 2 } } },
        { "stopped, closed and all confirmed: delete every file and the directory",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, full }, { 1, 1000 } } }, { .confirmed = { 0, 1 }, .stop_with = 2 }, {},
            { .dropped_confirmed = 2, .deleted = 1 }, std::nullopt, std::nullopt, {}, { { "status", 1 } } },
        { "stopped, closed with one unconfirmed: blocked, the file stays",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, full }, { 1, 1000 } } }, { .closed = true, .confirmed = { 0 } }, {},
            { .blocked = 1, .terminal = 1 }, { { 0, 1 } }, Status::Blocked,
            { incident("tauri_delivery_blocked", { { "reason", "server_manifest_closed" } }) }, { { "status", 1 }, { "incidents", 1 } } },
        { "a service status outside recording/interrupted/stopping blocks unconfirmed segments",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, full } } }, { .status = "failed" }, { fault("heartbeat", answer(503)) },
            { .blocked = 1, .retryable = 1, .terminal = 1 }, { { 0 } }, Status::Blocked,
            { incident("tauri_delivery_blocked", { { "reason", "server_manifest_closed" } }) },
            { { "heartbeat", 1 }, { "status", 1 }, { "incidents", 1 } } },
        { "losses are reported once and marked",
            { .id = "r-loss", .status = Status::Stopped, .lost_segments = 2, .lost_buffers = 5 }, {}, {}, { .declared_stop = 1 }, { {} },
            Status::Stopped, { incident("tauri_capture_data_loss", { { "lost_buffer_count", "5" }, { "lost_segment_count", "2" } }) },
            { { "incidents", 1 }, { "status", 1 }, { "stop", 1 } } },
        { "already reported losses are not reported again",
            { .id = "r-loss", .status = Status::Stopped, .lost_segments = 2, .loss_reported = true }, {}, {}, { .declared_stop = 1 }, { {} },
            Status::Stopped, {}, { { "status", 1 }, { "stop", 1 } } },
        { "a 44-byte segment uploads an empty payload",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 0 } } }, {}, {}, { .declared_stop = 1, .uploaded = 1 }, { {} },
            Status::Stopped, {}, { { "status", 1 }, { "stop", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a stop refused as closed counts terminal and the uploads go on",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, {}, { fault("stop", closed_code()) },
            { .uploaded = 1, .terminal = 1 }, { {} }, Status::Stopped, {},
            { { "status", 1 }, { "stop", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a stop failing otherwise is retryable and nothing uploads",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, {}, { fault("stop", answer(500)) }, { .retryable = 1 },
            { { 0 } }, Status::Stopped, {}, { { "status", 1 }, { "stop", 1 } } },
        { "a failed status request is retryable, nothing else happens",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, {}, { fault("status", answer(502)) }, { .retryable = 1 },
            { { 0 } }, Status::Stopped, {}, { { "status", 1 } } },
        { "stopped, unknown to the service (its declaration never arrived): one stop, refused, then left alone with its audio",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, { .declared = false }, {}, { .terminal = 1 }, { { 0 } },
            Status::Stopped, {}, { { "status", 1 }, { "stop", 1 }, { "incidents", 1 } } },
        { "stopped, a 404 status answer but the stop is taken: counted, the rest waits for the next status answer",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, {}, { fault("status", answer(404, { { "code", "recording_not_found" } })) },
            { .declared_stop = 1, .retryable = 1 }, { { 0 } }, Status::Stopped, {}, { { "status", 1 }, { "stop", 1 } } },
        { "live, not yet known to the service (the page is declaring it): no stop, tried again",
            { .id = "r-live", .status = Status::Recording, .segments = { { 0, 1000 } } }, { .declared = false }, {}, { .retryable = 2 }, { { 0 } },
            Status::Recording, {}, { { "heartbeat", 1 }, { "status", 1 } } },
        { "an upload refused as closed blocks the recording",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 }, { 1, 1000 } } }, {}, { fault("upload-url", closed_code()) },
            { .declared_stop = 1, .blocked = 1, .terminal = 1 }, { { 0, 1 } }, Status::Blocked,
            { incident("tauri_delivery_blocked", { { "reason", "server_manifest_closed" } }) },
            { { "status", 1 }, { "stop", 1 }, { "upload-url", 1 }, { "incidents", 1 } } },
        { "a failed complete keeps the file (the next pass finds it confirmed or uploads again)",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 }, { 1, 1000 } } }, {},
            { fault("complete", answer(503), 1, "after") }, { .declared_stop = 1, .retryable = 1 }, { { 0, 1 } }, Status::Stopped, {},
            { { "status", 1 }, { "stop", 1 }, { "upload-url", 1 }, { "storage", 1 }, { "complete", 1 } } },
        { "a presigned 401 is retryable and keeps the lease",
            { .id = "r-stop", .status = Status::Stopped, .segments = { { 0, 1000 } } }, {}, { fault("storage", answer(401)) },
            { .declared_stop = 1, .retryable = 1 }, { { 0 } }, Status::Stopped, {},
            { { "status", 1 }, { "stop", 1 }, { "upload-url", 1 }, { "storage", 1 } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows reuse ids such as r-stop and r-live, so each one starts anew instead of on what the
        // row before left behind.
        start_row();
        prepare(row);
        // An ASSERT that failed in prepare has not stopped this function. Going on would run the
        // pass over a half-built row, so the whole test ends here and the later rows don't run.
        if (HasFatalFailure())
            return;
        auto got = run();
        // Refused or failed requests don't make the pass itself fail; they show up in the
        // counters. An error here means that the pass could not be carried out.
        ASSERT_TRUE(got) << got.error();
        check(row, *got);
        // No answer in the table may cost the client its lease, not even the 401 from storage. A
        // 401 on complete does revoke it, as RevokedCredentialsEndThePassAndChangeNothing shows.
        EXPECT_TRUE(client->config().lease.is_active());
    }
}

// Each answer a live recording's heartbeat can get: the statuses in which the service still
// takes the recording's segments and stop keep it going; the others disavow it once.
TEST_F(DeliveryPassTest, EachHeartbeatAnswerKeepsOrDisavowsTheLiveRecording)
{
    struct Case {
        char const* answered;
        bool disavowed;
    };
    Case const cases[] = {
        { "recording", false },
        { "interrupted", false },
        { "stopping", false },
        { "completed", true },
        { "stopped", true },
        { "cancelled", true },
        { "failed", true },
        { "finalized", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answered);
        start_row();
        // New for each case, because all cases use the id r-live. A disavowal kept from
        // "completed" would silence the incident that "stopped" has to send.
        ServerDisavowal held;
        // Calls sync_once directly so that the passes use held. Both passes of a case share it,
        // which is what lets the second one know that the recording was already reported.
        auto pass = [&] { return sync_once(root, *client, held, memory, clock); };
        s_fake->reset();
        s_fake->declare("r-live", kClient);
        // Two times, one for the heartbeat of each pass.
        s_fake->fault(fault("heartbeat", answer(200, { { "status", c.answered } }), 2));
        make({ .id = "r-live", .status = Status::Recording, .segments = { { 0, 1000 } } });

        auto got = pass();
        ASSERT_TRUE(got) << got.error();
        // A heartbeat that was answered counts as sent even when the answer disavows the
        // recording.
        EXPECT_EQ(got->heartbeat_count, 1u);
        EXPECT_EQ(held.is_disavowed("r-live"), c.disavowed);
        // A disavowal ends the recording's turn before its uploads, so the segment stays local;
        // otherwise it is sent in this same pass.
        EXPECT_EQ(got->uploaded_segment_count, c.disavowed ? 0u : 1u);
        std::vector<Json> const told = c.disavowed
            ? std::vector<Json> { incident("tauri_server_invalidated_recording", { { "server_status", c.answered } }) }
            : std::vector<Json> {};
        EXPECT_EQ(Json(incidents("r-live")).dump(), Json(told).dump());

        // The next heartbeat gets the same answer: a disavowed recording is told once.
        steady += kHeartbeatInterval;
        got = pass();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->heartbeat_count, 1u);
        EXPECT_EQ(incidents("r-live").size(), told.size());
    }
}

// The page hears that the service cannot be reached from the second failed heartbeat in a
// row, not from one, and no longer once the service answers again.
TEST_F(DeliveryPassTest, AnOutageIsToldFromTheSecondFailedHeartbeatUntilTheServiceAnswers)
{
    struct Case {
        char const* name;
        std::vector<Json> answers; // the heartbeats' faults, one per pass; then the service answers
        // One entry longer than answers, for the closing pass without a fault.
        std::vector<bool> told;    // after each pass, the last one with the service answering
    };
    // For two in a row: after the 503 one failure is not told, after the 502 the second one is,
    // and the normal answer of the third pass clears it. A 404 is still an answer from the
    // service, so two of them tell nothing.
    Case const cases[] = {
        { "one failed heartbeat", { answer(503) }, { false, false } },
        { "two in a row", { answer(503), answer(502) }, { false, true, false } },
        { "three in a row, no answer at all", { answer(503), Json { { "reset", true } }, Json { { "reset", true } } }, { false, true, true, false } },
        { "refusals are not an outage", { answer(404, { { "code", "recording_not_found" } }), answer(404, { { "code", "recording_not_found" } }) },
            { false, false, false } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start_row();
        ServerDisavowal held;
        s_fake->reset();
        s_fake->declare("r-live", kClient);
        make({ .id = "r-live", .status = Status::Recording });
        for (std::size_t pass = 0; pass < c.told.size(); ++pass) {
            // A fault is set for three requests but a plain 503 may use just one. The rest would
            // hit the next pass, above all the last one, in which the service has to answer
            // normally.
            s_fake->call("DELETE", "faults");
            if (pass < c.answers.size())
                s_fake->fault(fault("heartbeat", c.answers[pass], 3)); // a reset is tried again at once
            ASSERT_TRUE(sync_once(root, *client, held, memory, clock));
            EXPECT_EQ(held.is_unreachable("r-live"), c.told[pass]) << "after pass " << pass + 1;
            steady += kHeartbeatInterval;
        }
        // Failing to reach the service must not be taken for the service giving the recording up.
        EXPECT_FALSE(held.is_disavowed("r-live"));
    }
}

// A recording the service marked interrupted while its heartbeats could not reach it
// resumes on the first heartbeat that arrives, and every segment kept meanwhile arrives.
TEST_F(DeliveryPassTest, AnOutageLongerThanTheHeartbeatTimeoutEndsNothing)
{
    s_fake->declare("r-live", kClient);
    make({ .id = "r-live", .status = Status::Recording, .segments = { { 0, 1000 }, { 1, 1000 }, { 2, 1000 } } });
    // 600,000 ms without a heartbeat. The test sets the age and not the status, so the fake
    // service marks the recording interrupted by its own rule.
    s_fake->call("PATCH", "recordings/r-live", Json { { "last_heartbeat_ago_ms", 10 * 60 * 1000 } });
    // Guards the premise: if the recording were still "recording" here, the checks below would
    // pass without showing any resumption.
    ASSERT_EQ(s_fake->recording("r-live")["status"], "interrupted");

    auto got = run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(disavowal.is_disavowed("r-live"));
    EXPECT_EQ(got->uploaded_segment_count, 3u);
    // Nothing but the pass's heartbeat has touched the status, so this shows that a late heartbeat
    // alone brings the recording back.
    EXPECT_EQ(s_fake->recording("r-live")["status"], "recording");
    EXPECT_EQ(incidents("r-live").size(), 0u);
    EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
}

// A segment that can never be sent must not hold up the others. The pass reports it, renames it
// with the suffix .undeliverable and goes on, and the renamed file no longer counts as a local
// segment.
TEST_F(DeliveryPassTest, AnUndeliverableSegmentIsReportedAndSetAsideAndTheLaterOnesStillArrive)
{
    // Each row plants one bad 000001.wav between good segments 0, 2 and 3 of a stopped
    // recording of four.
    fs::path const outside = temp.path() / "outside.wav";
    {
        // A valid WAV, so that in the link case the link itself is the sole reason for refusal.
        auto foreign = recording_shared::wav_file_bytes(pcm_bytes(64, 99));
        std::ofstream(outside, std::ios::binary).write(reinterpret_cast<char const*>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
    }
    // 44 letters and 4 payload bytes: long enough and of even length, so the length checks pass
    // and it is the header's content that gets refused.
    std::vector<std::uint8_t> letters(recording_shared::kWavHeaderBytes, 'A');
    letters.insert(letters.end(), { 1, 2, 3, 4 });
    struct Row {
        char const* name;
        std::function<void(fs::path const&)> plant;
        // The exact text, expected both in the incident's details and at the end of the log line.
        std::string reason;
    };
    // Each case stops at a different check. 43 bytes is one short of the header; 45 bytes leaves a
    // payload of 1, which is odd. The FIFO has to be recognised by its type, because opening it
    // for reading would wait for a writer that never comes. The gigabyte is 2^30 = 1,073,741,824
    // bytes against a limit of 44 + 320,000 = 320,044.
    Row const rows[] = {
        { "empty", [&](fs::path const& p) { std::ofstream(p).flush(); }, "WAV segment is shorter (0 bytes) than the 44-byte header." },
        { "shorter than a header", [&](fs::path const& p) { std::ofstream(p) << std::string(43, '\0'); },
            "WAV segment is shorter (43 bytes) than the 44-byte header." },
        { "odd length", [&](fs::path const& p) { std::ofstream(p) << std::string(45, '\0'); }, "PCM byte length 1 is not aligned to 2-byte Int16 samples." },
        { "letters for a header",
            [&](fs::path const& p) { std::ofstream(p, std::ios::binary).write(reinterpret_cast<char const*>(letters.data()), static_cast<std::streamsize>(letters.size())); },
            "WAV segment header does not describe 4 bytes of 16 kHz mono 16-bit PCM." },
        { "a directory", [&](fs::path const& p) { fs::create_directory(p); }, "Failed to read segment 1: not a regular file" },
        { "a FIFO", [&](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Failed to read segment 1: not a regular file" },
        { "a link to a good WAV outside", [&](fs::path const& p) { fs::create_symlink(outside, p); },
            "Failed to read segment 1: the file is a symbolic link" },
        // Sparse: a gigabyte that takes no room, refused by its size before a byte is read.
        { "a gigabyte", [&](fs::path const& p) { std::ofstream(p).flush(); fs::resize_file(p, 1ull << 30); },
            "Failed to read segment 1: the file holds 1073741824 bytes, more than the 320044 it can have" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_fake->reset();
        std::string const id = "r-bad";
        // The id is the same in each case, so a folder left by a case that failed halfway must not
        // leak into the next.
        fs::remove_all(dir(id));
        s_fake->declare(id, kClient);
        // The manifest says four segments while three files are written; index 1 is the gap the
        // planted entry fills. It has to be planted after make, which creates the directory.
        make({ .id = id, .status = Status::Stopped, .segments = { { 0, 100 }, { 2, 100 }, { 3, 60 } }, .segment_count = 4 });
        row.plant(dir(id) / segment_file_name(1));
        // The FIFO case asserts inside its lambda, which returns from the lambda alone.
        if (HasFatalFailure())
            return;
        // Starts after the setup and lasts one case, so the errors counted below come from this
        // case's passes.
        nuvra::testing::LogCapture logs;

        auto got = run();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->uploaded_segment_count, 3u);
        // Terminal and not retryable: sending the same bytes again could never succeed.
        EXPECT_EQ(got->terminal_error_count, 1u);
        EXPECT_EQ(got->retryable_error_count, 0u);
        EXPECT_EQ(got->declared_stop_count, 1u);
        EXPECT_EQ(local_indexes(id), std::vector<std::uint64_t> {});
        // symlink_status looks at the entry itself and does not follow it, so in the link case
        // this shows that the link was renamed, whatever its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir(id) / (segment_file_name(1) + ".undeliverable"))));
        auto view = s_fake->recording(id);
        EXPECT_EQ(view["confirmed_segment_indexes"].dump(), "[0,2,3]");
        EXPECT_EQ(view["stop_counts"].dump(), "[4]") << "the stop still declares every segment that was cut";
        EXPECT_EQ(Json(incidents(id)).dump(),
            Json(std::vector<Json> { incident("tauri_segment_undeliverable", { { "reason", row.reason }, { "segment_index", "1" } }) }).dump());
        auto errors = logs.messages(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "audio_v3 delivery: segment 1 of r-bad is malformed: " + row.reason);

        // Once the service closes the recording (its grace period), the folder goes; the
        // incident is not sent again.
        s_fake->call("PATCH", "recordings/" + id, Json { { "audio_segments_closed_at", "2026-12-15T10:00:00Z" } });
        // A closed recording with an unconfirmed segment file is normally blocked. The file set
        // aside doesn't count as one, so this pass deletes the directory and reports no terminal
        // error.
        got = run();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->deleted_recording_count, 1u);
        EXPECT_EQ(got->terminal_error_count, 0u);
        EXPECT_FALSE(fs::exists(dir(id)));
        EXPECT_EQ(incidents(id).size(), 1u);
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    }
    // Checked after the link was renamed and its folder deleted, the two steps that could have
    // reached through it.
    EXPECT_TRUE(fs::exists(outside)) << "the link's target is never touched";
}

TEST_F(DeliveryPassTest, AnUndeliverableSegmentWhoseIncidentFailsStaysAndIsToldLater)
{
    s_fake->declare("r-bad", kClient);
    make({ .id = "r-bad", .status = Status::Stopped, .segments = { { 0, 100 }, { 2, 100 } }, .segment_count = 3 });
    // 45 bytes leave a payload of 1 byte, which is refused for its odd length.
    write_segment_file("r-bad", 1, std::vector<std::uint8_t>(45, 0));
    // Fails one incident request, so the first pass cannot report the segment and the second one
    // can.
    s_fake->fault(fault("incidents", answer(503)));
    auto got = run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->uploaded_segment_count, 2u);
    // The file is renamed after the incident is accepted, not before. In the other order a failed
    // report would be lost, because later passes don't look at renamed files.
    EXPECT_EQ(local_indexes("r-bad"), std::vector<std::uint64_t> { 1 }) << "kept until the service has been told";
    got = run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(local_indexes("r-bad"), std::vector<std::uint64_t> {});
    // One, although two were sent: the service did not keep the one it answered with 503.
    EXPECT_EQ(incidents("r-bad").size(), 1u);
}

TEST_F(DeliveryPassTest, HeartbeatsAreSpacedBySteadyTimeAndOnlySuccessCounts)
{
    s_fake->declare("r-live", kClient);
    make({ .id = "r-live", .status = Status::Recording });
    // Counts requests as the service saw them, failed ones included, unlike heartbeat_count, which
    // counts successes.
    auto heartbeats_sent = [] { return s_fake->log("?endpoint=heartbeat").size(); };

    // With no earlier heartbeat in memory the first is due at once.
    ASSERT_EQ(run()->heartbeat_count, 1u);
    // One millisecond short of the 30,000 ms at which the next heartbeat is due.
    steady += std::chrono::milliseconds(29'999);
    wall -= 3'600'000; // a wall clock step back changes nothing
    ASSERT_EQ(run()->heartbeat_count, 0u);
    steady += std::chrono::milliseconds(1);
    ASSERT_EQ(run()->heartbeat_count, 1u);
    EXPECT_EQ(heartbeats_sent(), 2u);

    // A failed heartbeat is not recorded: the next pass tries again at once.
    steady += std::chrono::seconds(31);
    s_fake->fault(fault("heartbeat", answer(503)));
    EXPECT_EQ(run()->retryable_error_count, 1u);
    // The steady time has not moved since the failure. Had the failed attempt been recorded, this
    // pass would have to wait another 30 seconds.
    EXPECT_EQ(run()->heartbeat_count, 1u);
    // Two from before, the failed one and its repeat.
    EXPECT_EQ(heartbeats_sent(), 4u);

    // A recording that is gone leaves the heartbeat times.
    fs::remove_all(dir("r-live"));
    ASSERT_TRUE(run());
    // Otherwise the memory would keep an entry for each recording that ever went through.
    EXPECT_TRUE(memory.heartbeats.empty());
}

TEST_F(DeliveryPassTest, DisavowalIsReportedOnceThenTheStatusDecides)
{
    s_fake->declare("r-live", kClient);
    // Changes the service's own status instead of adding a fault, so the heartbeat and the later
    // status request agree on "stopped".
    s_fake->call("PATCH", "recordings/r-live", Json { { "status", "stopped" } });
    make({ .id = "r-live", .status = Status::Recording, .segments = { { 0, 1000 } } });

    auto first = run();
    EXPECT_EQ(first->heartbeat_count, 1u);
    EXPECT_TRUE(disavowal.is_disavowed("r-live"));
    // The disavowing heartbeat ends this recording's turn, so the pass does not even ask for its
    // status.
    EXPECT_EQ(s_fake->log("?endpoint=status").size(), 0u);

    // Within 30 s: no heartbeat, the status answer ("stopped") blocks the unconfirmed segment.
    steady += std::chrono::seconds(10);
    auto second = run();
    EXPECT_EQ(second->heartbeat_count, 0u);
    EXPECT_EQ(second->blocked_recording_count, 1u);
    EXPECT_EQ(manifest("r-live")->status, Status::Blocked);

    // Live again locally: a later heartbeat with the same answer finds the id already held
    // and reports nothing more.
    ASSERT_TRUE(write_manifest_file(dir("r-live"), { "r-live", Status::Recording, kNow, 1, 0, 0, false }));
    // 10 + 31 = 41 seconds since the last heartbeat, so one is due.
    steady += std::chrono::seconds(31);
    EXPECT_EQ(run()->heartbeat_count, 1u);
    auto codes = incidents("r-live");
    // Counts by code through the projection, because the blocking in the second pass sends an
    // incident of its own.
    EXPECT_EQ(std::ranges::count(codes, Json("tauri_server_invalidated_recording"), [](Json const& i) { return i["code"]; }), 1);
}

TEST_F(DeliveryPassTest, UploadBudgetLeavesTheLoopAndTheNextPassGoesOn)
{
    s_fake->declare("r-backlog", kClient);
    make({ .id = "r-backlog", .status = Status::Stopped, .segments = { { 0, 1000 }, { 1, 1000 }, { 2, 1000 } } });
    // Every reading of the steady clock is 11 s later than the last.
    clock.steady_now = [this] { return steady += std::chrono::seconds(11); };
    auto first = run();
    EXPECT_EQ(first->uploaded_segment_count, 1u); // 0 at +11 s; the check before 1 reads +22 s
    EXPECT_EQ(local_indexes("r-backlog"), (std::vector<std::uint64_t> { 1, 2 }));
    // The budget starts anew with each pass, so three segments take three passes.
    EXPECT_EQ(run()->uploaded_segment_count, 1u);
    EXPECT_EQ(run()->uploaded_segment_count, 1u);
    EXPECT_EQ(s_fake->recording("r-backlog")["confirmed_segment_indexes"], Json({ 0, 1, 2 }));
}

TEST_F(DeliveryPassTest, RevokedCredentialsEndThePassAndChangeNothing)
{
    // The checks below rely on r-a being handled before r-b.
    for (auto const* id : { "r-a", "r-b" }) {
        s_fake->declare(id, kClient);
        make({ .id = id, .status = Status::Stopped, .segments = { { 0, 1000 }, { 1, 1000 } } });
    }
    // The service takes r-a's first upload but answers its complete with 401: the client
    // revokes the lease, the file stays, r-b is never touched.
    s_fake->fault(Json { { "match", { { "endpoint", "complete" }, { "recording", "r-a" } } }, { "times", 1 }, { "when", "after" }, { "action", answer(401) } });
    auto got = run();
    ASSERT_TRUE(got) << got.error();
    // Both directories are counted as scanned, although the pass ends before it does anything for
    // r-b.
    EXPECT_EQ(got->scanned_recording_count, 2u);
    EXPECT_EQ(got->declared_stop_count, 1u);
    EXPECT_EQ(got->retryable_error_count, 1u);
    EXPECT_EQ(got->uploaded_segment_count, 0u);
    EXPECT_FALSE(client->config().lease.is_active());
    // Segment 0 stays on disk despite being confirmed, since the client has not received a
    // successful answer for it.
    EXPECT_EQ(local_indexes("r-a"), (std::vector<std::uint64_t> { 0, 1 }));
    EXPECT_EQ(local_indexes("r-b"), (std::vector<std::uint64_t> { 0, 1 }));
    EXPECT_EQ(s_fake->log("?recording=r-b").size(), 0u);

    // Later passes with the revoked lease change nothing and send nothing.
    auto before = s_fake->log().size();
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scanned_recording_count, 2u);
    EXPECT_EQ(s_fake->log().size(), before);
    EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();

    // A new configuration resumes: r-a's confirmed index 0 is dropped, not sent again.
    install("tok-SECRET-pass-0002");
    // The status answer now lists index 0 as confirmed, so its file is dropped and segment 1 is
    // uploaded.
    ASSERT_TRUE(run());
    EXPECT_EQ(local_indexes("r-a"), std::vector<std::uint64_t> {});
    // One upload each: segment 0 in the first pass and segment 1 in this one. A 2 for segment 0
    // would mean that it was sent again.
    EXPECT_EQ(s_fake->recording("r-a")["upload_counts"], Json({ { "0", 1 }, { "1", 1 } }));
}

TEST_F(DeliveryPassTest, SignOutDuringAnUploadChangesNoFileAfterItReturns)
{
    s_fake->declare("r-a", kClient);
    make({ .id = "r-a", .status = Status::Stopped, .segments = { { 0, 1000 }, { 1, 1000 } } });
    // The first complete is accepted by the service but answered late; the sign-out comes
    // while the pass waits for it.
    s_fake->fault(Json { { "match", { { "endpoint", "complete" } } }, { "times", 1 }, { "action", { { "delayMs", 600 } } } });
    std::thread sign_out([&] {
        // Waits until the service has logged the complete, for about 2.5 seconds at most (500 * 5
        // ms). After that it signs out anyway, so the join below cannot wait forever.
        for (int i = 0; i < 500 && s_fake->log("?endpoint=complete").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(clear(manager));
    });
    auto got = run();
    // Joined before the first ASSERT: an early return with the thread still joinable would end the
    // whole process through std::terminate.
    sign_out.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->uploaded_segment_count, 0u);
    EXPECT_EQ(got->retryable_error_count, 1u); // the answer came back under a revoked lease
    EXPECT_EQ(local_indexes("r-a"), (std::vector<std::uint64_t> { 0, 1 }));
    // The service has segment 0 although the pass counted no upload and kept the file. A later
    // pass can settle this from the status answer.
    EXPECT_EQ(s_fake->recording("r-a")["confirmed_segment_indexes"], Json({ 0 }));
    // Segment 1 was never begun: the pass stops at the revoked lease.
    EXPECT_EQ(s_fake->log("?endpoint=upload-url").size(), 1u);
}

TEST_F(DeliveryPassTest, InvalidAndIncompleteDirectoriesAreSkipped)
{
    fs::create_directories(root / "bad id");
    fs::create_directories(root / "r-nomanifest");
    nuvra::testing::LogCapture logs;
    auto got = run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->scanned_recording_count, 1u); // the invalid name is not listed at all
    EXPECT_EQ(s_fake->log().size(), 0u);
    // A directory without a manifest is passed over silently, with no warning in the log.
    EXPECT_EQ(logs.messages(spdlog::level::warn), std::vector<std::string> {});
    // A damaged manifest is reported instead: pass_damage_test.cpp.
}

TEST_F(DeliveryPassTest, AnUnlistableStoreFailsThePass)
{
    fs::remove_all(root);
    // Puts a plain file where the store's folder was, so listing it fails with an error instead of
    // finding an empty store.
    ASSERT_TRUE(recording_shared::write_file_atomic(root.parent_path(), "v3", std::string_view("not a folder")));
    auto got = run();
    // Here the pass itself returns an error, unlike a failed request, which is counted in the
    // summary.
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
}

TEST(DeliveryRunSummaryJson, KeysInOrder)
{
    // Eleven different values, so two swapped fields or keys change the text. With equal values a
    // swap would go unnoticed.
    DeliveryRunSummary s { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    EXPECT_EQ(support::json::dump(to_json(s)),
        R"({"scanned_recording_count":1,"heartbeat_count":2,"declared_stop_count":3,"uploaded_segment_count":4,)"
        R"("dropped_confirmed_segment_count":5,"deleted_recording_count":6,"cancelled_recording_count":7,"blocked_recording_count":8,)"
        R"("expired_residue_count":9,"retryable_error_count":10,"terminal_error_count":11})");
}

}
}
