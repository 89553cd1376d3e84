// The legacy path's configuration slot and its sync worker's loop: validation and the
// approved origins, the lease on replace and clear, the waits and back-off, and stop and
// start while a pass runs.

#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "legacy_recording/sync_worker.hpp"
#include "recording_shared/service_config.hpp"
#include "test_support/temp_dir.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace nuvra::legacy_recording::test {
namespace {

using namespace std::chrono_literals;
// The rows compare these texts in full, so a reworded refusal fails them even when the right check
// refused the input.
constexpr char const* kUrlText = "Native recording sync requires an absolute HTTP(S) API base URL.";
constexpr char const* kTokenText = "Native recording sync requires a non-empty session token.";
constexpr char const* kVersionText = "Native recording sync requires the desktop app version.";
constexpr char const* kNotApproved = "Native recording sync API origin is not approved.";
constexpr char const* kPlainHttp = "Native recording sync requires an HTTPS API base URL; plain HTTP is allowed only for loopback hosts.";

// A row sends one input through configure and checks the stored form or the refusal text. The
// order of checks is part of the contract: "nope" with a blank token reports the URL, and plain
// HTTP to a remote host reports the HTTPS rule although that origin is not on the list either.
TEST(SyncConfig, configure_validates_in_order_and_checks_the_approved_origins)
{
    struct Row {
        char const* name;
        SyncConfigInput input;
        // A row with no URL here must carry an error text, because the refusal branch reads it; a
        // row with a URL leaves the error null and it is not read.
        std::optional<std::string> stored_url; // none: refused
        char const* error;
    };
    std::vector<Row> const rows {
        { "one trailing slash", { "https://api.nuvra.example/", "t", "1" }, "https://api.nuvra.example", nullptr },
        { "several trailing slashes", { "https://api.nuvra.example///", "t", "1" }, "https://api.nuvra.example", nullptr },
        { "a path is kept", { "https://api.nuvra.example/base", "t", "1" }, "https://api.nuvra.example/base", nullptr },
        { "scheme and slashes only", { "https:///", "t", "1" }, std::nullopt, kUrlText },
        { "upper-case scheme", { "HTTPS://api.nuvra.example", "t", "1" }, std::nullopt, kUrlText },
        { "leading whitespace", { " https://api.nuvra.example", "t", "1" }, std::nullopt, kUrlText },
        { "another scheme", { "ftp://api.nuvra.example", "t", "1" }, std::nullopt, kUrlText },
        { "bad URL and bad token report the URL", { "nope", " ", "1" }, std::nullopt, kUrlText },
        { "plain http to a remote host", { "http://api.nuvra.example", "t", "1" }, std::nullopt, kPlainHttp },
        { "an origin outside the list", { "https://elsewhere.example", "t", "1" }, std::nullopt, kNotApproved },
        { "an approved host on another port", { "https://api.nuvra.example:444", "t", "1" }, std::nullopt, kNotApproved },
        { "loopback in a build that trusts a test CA", { "https://localhost:9443", "t", "1" }, "https://localhost:9443", nullptr },
        { "plain http to loopback", { "http://127.0.0.1:8080/", "t", "1" }, "http://127.0.0.1:8080", nullptr },
        { "whitespace token", { "https://api.nuvra.example", " \t", "1" }, std::nullopt, kTokenText },
        { "whitespace version", { "https://api.nuvra.example", "t", "  " }, std::nullopt, kVersionText },
    };
    ASSERT_TRUE(support::http::test_origins_allowed()) << "these rows are for builds that trust a test CA";
    // A fresh manager per row keeps an accepted configuration from hiding a later refusal that
    // wrongly left the slot filled.
    for (auto const& row : rows) {
        NativeRecordingSyncConfigManager manager;
        // The list has to be in place before configure, since that call is where an origin is
        // accepted or refused.
        manager.set_approved_origins({ "https://api.nuvra.example" });
        auto snapshot = recording_native_sync_configure(manager, row.input);
        if (row.stored_url) {
            // This has to be an ASSERT because the next lines dereference the result; the first
            // row that fails here ends the whole test.
            ASSERT_TRUE(snapshot) << row.name << ": " << snapshot.error();
            EXPECT_EQ(snapshot->api_base_url, row.stored_url) << row.name;
            EXPECT_TRUE(snapshot->configured && snapshot->session_token_present) << row.name;
        } else {
            ASSERT_FALSE(snapshot) << row.name;
            EXPECT_EQ(snapshot.error(), row.error) << row.name;
            // A refused input leaves the slot empty: the status call itself succeeds and reports
            // not configured.
            EXPECT_FALSE(recording_native_sync_status(manager)->configured) << row.name;
        }
    }
}

// One manager is taken through replace, revoke, reconfigure, clear and poison in turn, so the
// steps depend on their order. The second slot is filled first and must still be configured at the
// end.
TEST(SyncConfig, replacing_clearing_and_a_revoked_lease_and_the_current_path_slot_stays_apart)
{
    NativeRecordingSyncConfigManager manager;
    recording_shared::ConfigManager current;
    ASSERT_TRUE(recording_shared::configure(current, { "https://localhost:1", "current-token", "1" }));
    ASSERT_TRUE(recording_native_sync_configure(manager, { "https://localhost:1", "  first  ", "0.5.2" }));
    // Held across the replace below, as a running pass would hold it, to see the revocation from
    // the holder's side.
    auto first = manager.current_active();
    ASSERT_TRUE(first);
    // The token is checked for being blank but stored untrimmed, so the surrounding spaces
    // survive.
    EXPECT_EQ(*first->lease.token(), "  first  ");
    ASSERT_TRUE(recording_native_sync_configure(manager, { "https://localhost:2", "second", "0.5.2" }));
    EXPECT_FALSE(first->lease.is_active()) << "the old lease is revoked on replace";
    EXPECT_EQ(recording_native_sync_status(manager)->api_base_url, "https://localhost:2");
    // A 401 revokes the held lease: reported not configured while it is still held.
    manager.current_active()->lease.revoke();
    // The revoke was made through a separately fetched configuration and still shows here, so a
    // lease handed out shares its state with the slot. The result equals a default snapshot, with
    // no old URL left in it.
    EXPECT_EQ(*recording_native_sync_status(manager), SyncConfigSnapshot {});
    EXPECT_EQ(manager.current_active().error(), "Native recording sync is not configured.");
    // A revoked slot needs no clear first; configuring over it is enough.
    ASSERT_TRUE(recording_native_sync_configure(manager, { "https://localhost:3", "third", "0.5.2" }));
    EXPECT_TRUE(recording_native_sync_status(manager)->configured);
    EXPECT_EQ(*recording_native_sync_clear(manager), SyncConfigSnapshot {});
    EXPECT_EQ(*recording_native_sync_clear(manager), SyncConfigSnapshot {}) << "clearing twice is not an error";
    EXPECT_TRUE(recording_shared::status(current)->configured) << "the other path's slot is untouched";
    // Poisoning comes last because from here on calls on this manager return the lock error,
    // whatever the slot held.
    manager.poison();
    EXPECT_EQ(recording_native_sync_status(manager).error(), "Native recording sync config lock is poisoned.");
    EXPECT_EQ(recording_native_sync_configure(manager, { "https://localhost:4", "t", "1" }).error(), "Native recording sync config lock is poisoned.");
    EXPECT_TRUE(recording_shared::status(current)->configured);
}

// A worker whose passes are scripted and whose waits are recorded (their nominal length)
// and taken at 1/1000 of it.
class SyncWorkerLoop : public ::testing::Test {
protected:
    using PassResult = std::expected<NativeRecordingSyncRunSummary, std::string>;

    // The worker needs a configuration before it starts, otherwise its first cycle would take the
    // unconfigured wait instead of running a scripted pass.
    void SetUp() override
    {
        ASSERT_TRUE(recording_native_sync_configure(config, { "https://localhost:1", "tok", "0.5.2" }));
    }

    // The callbacks capture the fixture and run while the test thread goes on, so what they share
    // is guarded by the mutex, and the clock is atomic.
    SyncWorkerEnvironment env()
    {
        SyncWorkerEnvironment e;
        // The clock stands still unless a test moves it, which lets a retry time be compared
        // exactly.
        e.now_epoch_ms = [this] { return now.load(); };
        e.wait_length = [this](std::chrono::milliseconds nominal) {
            // Waits of zero are not recorded, so the expected lists hold just the real pauses
            // between cycles.
            if (nominal > 0ms) {
                std::scoped_lock lock(mutex);
                waits.push_back(nominal);
                cv.notify_all();
            }
            // Integer milliseconds: a nominal 60 s becomes 60 ms and 2 s becomes 2 ms, while
            // anything under one second becomes zero.
            return nominal / 1000;
        };
        // The stop flag is ignored here, so a held pass goes on until the test releases it. That
        // is what lets a test place a stop and a start inside a pass.
        e.pass = [this](std::filesystem::path const&, NativeRecordingHttpClient& client, std::atomic<bool> const&) -> PassResult {
            std::unique_lock lock(mutex);
            // Counted before the hold, so a test that sees the new number knows the pass is in
            // progress.
            ++passes;
            if (revoke_in_pass)
                client.config().lease.revoke(); // the service answered 401 during this pass
            cv.notify_all();
            // Waiting releases the mutex, which lets the test thread change the hold flag and read
            // the counters meanwhile.
            cv.wait(lock, [&] { return !hold; });
            // Past the end of the script a pass reports success with no work, so the loop can go
            // on cycling while a test looks at it.
            if (script.empty())
                return NativeRecordingSyncRunSummary {};
            // Copied before the erase, which would leave a reference to the front element
            // dangling.
            auto next = script.front();
            script.erase(script.begin());
            return next;
        };
        return e;
    }

    // The condition is called with the mutex held, so it must not lock it again. After ten seconds
    // the result is false instead of a hang.
    bool wait_until(std::function<bool()> done)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, done);
    }

    // The worker goes on cycling while the test looks, so more waits than asked for may be
    // recorded; just the first n are returned. Waits are appended and not removed, so the gap
    // between the two locks does no harm.
    std::vector<std::chrono::milliseconds> first_waits(std::size_t n)
    {
        EXPECT_TRUE(wait_until([&] { return waits.size() >= n; }));
        std::scoped_lock lock(mutex);
        return { waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(n) };
    }

    nuvra::testing::TempDir temp { "nuvra-sync-worker" };
    NativeRecordingSyncConfigManager config;
    std::atomic<std::uint64_t> now { 1'800'000'000'000 };
    // Guards the fields below while a worker runs; tests touch them without it just before a start
    // or after the thread has ended.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<PassResult> script;
    int passes { 0 };
    bool hold { false };
    // Stays set until a test clears it, so a pass under a later configuration would revoke that
    // one too.
    bool revoke_in_pass { false };
};

// Sets a single counter and leaves the others at zero, so the wait that follows a pass can be put
// down to that counter alone.
NativeRecordingSyncRunSummary with(std::uint64_t NativeRecordingSyncRunSummary::*field, std::uint64_t value = 1)
{
    NativeRecordingSyncRunSummary s;
    s.*field = value;
    return s;
}

// The script feeds the loop twelve results and the twelve waits are compared as one list, so a
// wrong state carried from one cycle to the next shows up as well.
TEST_F(SyncWorkerLoop, waits_back_off_while_cycles_fail_and_shorten_after_work)
{
    using S = NativeRecordingSyncRunSummary;
    for (int i = 0; i < 7; ++i)
        script.push_back(std::unexpected(std::string("listing failed")));
    script.push_back(with(&S::uploaded_segment_count));
    // Heartbeats alone do not count as work: this pass is followed by 5 s, not the 2 s after an
    // upload or a removal.
    script.push_back(with(&S::server_heartbeat_count, 3));
    // A pass that returns a summary with a retryable error backs off like a failed one, and starts
    // again at 2 s because good cycles came between.
    script.push_back(with(&S::retryable_error_count));
    script.push_back(with(&S::retryable_error_count));
    script.push_back(with(&S::deleted_local_recording_count));
    NativeRecordingSyncWorkerManager worker(env());
    ASSERT_TRUE(worker.start(temp.path(), config));
    auto got = first_waits(12);
    // Seven failures double from 2 s to 32 s, then 64 s is cut to 60 s and stays there. The upload
    // gives 2 s, the heartbeats 5 s, the two retryable errors 2 s and 4 s, and the removal 2 s.
    EXPECT_EQ(got, (std::vector<std::chrono::milliseconds> { 2s, 4s, 8s, 16s, 32s, 60s, 60s, 2s, 5s, 2s, 4s, 2s }));
    ASSERT_TRUE(worker.stop());
}

TEST_F(SyncWorkerLoop, without_a_configuration_it_waits_5_s_and_says_so_and_a_new_one_resumes)
{
    using S = NativeRecordingSyncRunSummary;
    // The one scripted pass reports a retryable error and revokes its own lease, so the cycles
    // after it find no configuration.
    script.push_back(with(&S::retryable_error_count));
    revoke_in_pass = true;
    NativeRecordingSyncWorkerManager worker(env());
    ASSERT_TRUE(worker.start(temp.path(), config));
    auto got = first_waits(3);
    // The first 2 s is the back-off after the pass; the two 5 s waits are the unconfigured cycles,
    // which do not double.
    EXPECT_EQ(got, (std::vector<std::chrono::milliseconds> { 2s, 5s, 5s }));
    auto snapshot = worker.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->last_error, "Native recording sync is not configured.");
    // Built from the nominal 5 s, not the shortened 5 ms the test really waits.
    EXPECT_EQ(snapshot->next_retry_epoch_ms, now.load() + 5000);
    EXPECT_EQ(snapshot->last_result, with(&S::retryable_error_count)) << "the last completed pass is kept";
    int before = 0;
    {
        // The flag is cleared before the new configuration goes in, otherwise the next pass would
        // revoke that lease as well.
        std::scoped_lock lock(mutex);
        revoke_in_pass = false;
        before = passes;
    }
    ASSERT_TRUE(recording_native_sync_configure(config, { "https://localhost:1", "tok-2", "0.5.2" }));
    EXPECT_TRUE(wait_until([&] { return passes > before; })) << "a new configuration resumes the passes";
    ASSERT_TRUE(worker.stop());
}

TEST_F(SyncWorkerLoop, a_stop_then_a_start_during_a_pass_leaves_the_worker_running)
{
    hold = true;
    NativeRecordingSyncWorkerManager worker(env());
    auto started = worker.start(temp.path(), config);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->active);
    // Makes sure the pass is inside the callback, so the stop below arrives in the middle of it.
    ASSERT_TRUE(wait_until([&] { return passes == 1; }));
    auto stopped = worker.stop();
    ASSERT_TRUE(stopped);
    // Stop returns at once without waiting for the held pass, so the worker is still active with
    // the request pending.
    EXPECT_TRUE(stopped->active && stopped->stop_requested);
    auto again = worker.start(temp.path(), config);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->active);
    // The start withdraws the stop before the worker has acted on it.
    EXPECT_FALSE(again->stop_requested);
    {
        // Changed under the mutex so that the change cannot fall between the waiting pass testing
        // the flag and going to sleep, which would lose the wake-up.
        std::scoped_lock lock(mutex);
        hold = false;
    }
    cv.notify_all();
    // The first pass was the held one, so a count of three proves that two more began after the
    // withdrawn stop.
    EXPECT_TRUE(wait_until([&] { return passes >= 3; })) << "the thread kept running after the pass";
    EXPECT_TRUE(worker.snapshot()->active);

    // A stop acted on ends the thread; state is kept, stop_requested too.
    int running = 0;
    {
        // The hold and the count are taken under one lock: a pass numbered above this count is
        // sure to find the hold set and block.
        std::scoped_lock lock(mutex);
        hold = true;
        running = passes;
    }
    ASSERT_TRUE(wait_until([&] { return passes > running; }));
    auto stopping = worker.stop();
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(stopping->stop_requested);
    {
        std::scoped_lock lock(mutex);
        hold = false;
    }
    cv.notify_all();
    std::optional<NativeRecordingSyncWorkerSnapshot> last;
    // The end of the thread signals nothing to the fixture, so the snapshot is polled, for up to
    // 500 times 10 ms.
    for (int i = 0; i < 500 && (!last || last->active); ++i) {
        std::this_thread::sleep_for(10ms);
        last = *worker.snapshot();
    }
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->active);
    EXPECT_TRUE(last->stop_requested);
    EXPECT_TRUE(last->last_stopped_epoch_ms);
    // A stopped worker has no next attempt, so the retry time is empty and not left over from the
    // last wait.
    EXPECT_FALSE(last->next_retry_epoch_ms);
    // Starting again starts a new thread.
    int before = passes;
    auto restarted = worker.start(temp.path(), config);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(restarted->active);
    // Starting again clears the previous stop time.
    EXPECT_FALSE(restarted->last_stopped_epoch_ms);
    EXPECT_TRUE(wait_until([&] { return passes > before; }));
}

TEST_F(SyncWorkerLoop, poisoned_locks_and_a_flush_without_configuration_change_nothing)
{
    NativeRecordingSyncConfigManager empty;
    // The slot is empty and nothing here creates this folder, yet the error is the missing
    // configuration.
    auto flushed = flush_once_in_root(temp.path() / "v2", empty);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), "Native recording sync is not configured.");
    NativeRecordingSyncWorkerManager worker(env());
    worker.poison_control();
    EXPECT_EQ(worker.start(temp.path(), config).error(), "Native recording sync worker control lock is poisoned.");
    EXPECT_EQ(worker.snapshot().error(), "Native recording sync worker control lock is poisoned.");
    // A second worker is needed, since on the first the control lock error would be reported
    // before the state lock is looked at.
    NativeRecordingSyncWorkerManager other(env());
    other.poison_state();
    EXPECT_EQ(other.snapshot().error(), "Native recording sync worker state lock is poisoned.");
}

// The whole text is compared, so key order, spacing and the writing of unset values as null are
// all pinned.
TEST(SyncSnapshot, json_keys_are_in_their_order)
{
    NativeRecordingSyncWorkerSnapshot s;
    s.active = true;
    // Set so that the nested object is written out and its key order is pinned too.
    s.last_result = NativeRecordingSyncRunSummary {};
    EXPECT_EQ(support::json::dump(to_json(s)),
        "{\"active\":true,\"stop_requested\":false,\"last_started_epoch_ms\":null,\"last_stopped_epoch_ms\":null,\"last_run_epoch_ms\":null,"
        "\"next_retry_epoch_ms\":null,\"last_error\":null,\"last_result\":{\"scanned_recording_count\":0,\"processed_recording_count\":0,"
        "\"server_heartbeat_count\":0,\"uploaded_segment_count\":0,\"skipped_already_confirmed_segment_count\":0,"
        "\"declared_stop_manifest_count\":0,\"deleted_local_recording_count\":0,\"blocked_recording_count\":0,\"failed_recording_count\":0,"
        "\"retryable_error_count\":0,\"terminal_error_count\":0}}");
}

}
}
