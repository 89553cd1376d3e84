// The loop both upload workers run, driven by a scripted path: the waits it takes and what
// the snapshot says under each of the rules where the two workers part ways.

#include "support/worker_loop.hpp"
#include "support/worker_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::support::worker {
namespace {

using std::chrono::milliseconds;

// same_lease() compares ids alone, so a lease that has turned inactive still counts as the same
// one. Whether it may be used is a separate question, answered by is_active().
struct Lease {
    int id { 0 };
    bool active { true };
    bool is_active() const { return active; }
    bool same_lease(Lease const& other) const { return id == other.id; }
};

struct Config {
    Lease lease;
};

// Keeps the config it was built from, so the lease behind an existing client can still be looked
// up.
struct Client {
    Config held;
    Config const& config() const { return held; }
};

struct Summary {
    std::uint64_t retryable_error_count { 0 };
    std::uint64_t held_back { 0 };
    bool work { false };
    bool did_work() const { return work; }
    // Needed to compare last_result in a snapshot with the scripted summary.
    bool operator==(Summary const&) const = default;
};

// One cycle's script: what the slot holds (none: a poisoned lock), whether the client can
// be built, and the pass's outcome.
struct Cycle {
    // Two layers with different meanings: the outer one empty is a lock that cannot be used, the
    // inner one empty is a readable slot without a configuration.
    std::optional<std::optional<Config>> slot;
    bool client_builds { true };
    std::expected<Summary, std::string> pass { Summary {} };
};

Config configured(int lease) { return Config { Lease { lease, true } }; }
// Returning an optional<Config> fills the outer layer, even when the inner one is empty as in
// empty_slot(). Only the bare nullopt in poisoned() leaves the outer layer empty.
std::optional<std::optional<Config>> holding(int lease) { return std::optional<Config>(configured(lease)); }
std::optional<std::optional<Config>> empty_slot() { return std::optional<Config>(); }
std::optional<std::optional<Config>> poisoned() { return std::nullopt; }

// Stands in for a worker's surroundings. The front of script is the current cycle: with_slot(),
// make_client() and pass() all answer from it, and wait() records what it sees and then drops it.
// Once the script is empty, stop_requested() turns true and the loop ends. Each cycle must
// therefore reach exactly one wait, and the front may not be read after the last one.
struct ScriptedPath {
    using Config = worker::Config;
    using Client = worker::Client;
    using Summary = worker::Summary;

    LoopRules rules_used;
    std::deque<Cycle> script;
    std::vector<milliseconds> waits;
    std::vector<WorkerSnapshot<Summary>> at_wait;
    std::vector<int> clients_built;
    // Must be set before the loop starts, because wait() reads the snapshot through it.
    Guarded<WorkerSnapshot<Summary>>* state { nullptr };
    // Moves only in wait(), by the full delay and without sleeping, so the expected times can be
    // worked out exactly.
    std::uint64_t clock { 1'000 };

    LoopRules const& rules() const { return rules_used; }
    std::uint64_t now_epoch_ms() const { return clock; }
    bool stop_requested() { return script.empty(); }
    bool wait(milliseconds delay, Client*)
    {
        waits.push_back(delay);
        // The lambda returns by value, so each entry is a copy of the snapshot as it stood when
        // the wait began, before the clock moves on.
        at_wait.push_back(*state->with([](auto& s) { return s; }));
        clock += static_cast<std::uint64_t>(delay.count());
        script.pop_front();
        return false;
    }
    // With the outer layer empty, fn is not called and the error is returned. Otherwise fn gets a
    // reference to the scripted slot itself, so a change it makes lasts until the cycle is
    // dropped.
    template<typename Fn>
    auto with_slot(Fn&& fn) -> std::expected<std::invoke_result_t<Fn, std::optional<Config>&>, std::string>
    {
        if (!script.front().slot)
            return std::unexpected(std::string("config lock is poisoned"));
        return fn(*script.front().slot);
    }
    std::expected<Client, std::string> make_client(Config fresh)
    {
        // A failed build returns before the id is noted, so clients_built lists only the clients
        // that came into being.
        if (!script.front().client_builds)
            return std::unexpected(std::string("no transport"));
        clients_built.push_back(fresh.lease.id);
        return Client { fresh };
    }
    std::expected<Summary, std::string> pass(Client&) { return script.front().pass; }
    std::uint64_t held_back(Summary const& s) const { return s.held_back; }
};

// The two rule sets share their texts and differ in the last three choices: what a missing
// configuration does to the back-off, how a failed setup waits, and whether the stop request is
// cleared at the end.
constexpr LoopRules kCurrentRules { "test", "not configured", "retryable pending", "pass failed", NotConfigured::ClearRetryResetBackoff,
    SetupFailure::IdleWait, OnExit::ClearStopRequest };
constexpr LoopRules kEarlierRules { "test", "not configured", "retryable pending", "pass failed", NotConfigured::ShowRetryKeepBackoff,
    SetupFailure::Backoff, OnExit::KeepStopRequest };

struct Run {
    ScriptedPath path;
    WorkerSnapshot<Summary> end;
};

Run run(LoopRules rules, std::vector<Cycle> cycles)
{
    // Both flags start out true so that the end state shows which of them the loop cleared.
    Guarded<WorkerSnapshot<Summary>> state;
    (void)state.with([](auto& s) {
        s.active = true;
        s.stop_requested = true;
    });
    Run out { ScriptedPath { rules, std::deque<Cycle>(cycles.begin(), cycles.end()) }, {} };
    // Points at a local of run(), so it is good only while the loop runs. What the tests need
    // afterwards is copied into at_wait and end.
    out.path.state = &state;
    // Runs on the calling thread and returns once the script is used up.
    run_worker_loop(out.path, state);
    out.end = *state.with([](auto& s) { return s; });
    return out;
}

std::expected<Summary, std::string> failing() { return std::unexpected(std::string("pass broke")); }

TEST(WorkerLoop, WaitsFollowEachPathsRules)
{
    using ms = milliseconds;
    struct Row {
        char const* name;
        LoopRules rules;
        std::vector<Cycle> cycles;
        std::vector<ms> waits;
    };
    // The third field of a summary is the work flag, the first two are the retryable errors and
    // how many of them are held back. Held has 2 and 2, which leaves none to slow the worker down.
    Summary const idle {};
    Summary const worked { 0, 0, true };
    Summary const retry { 1, 0, false };
    Summary const held { 2, 2, false };
    // An idle pass waits 5 s and a working one 2 s. Failures wait 2, 4, 8, 16 and 32 s, and the
    // next step of 64 s is cut to 60. After two failures and an empty slot, the current rules
    // begin again at 2 s, while the earlier rules carry on at 8 s.
    std::vector<Row> const rows {
        { "idle and working passes", kCurrentRules, { { holding(1), true, idle }, { holding(1), true, worked } }, { ms(5'000), ms(2'000) } },
        { "failures double to the cap", kCurrentRules,
            { { holding(1), true, failing() }, { holding(1), true, failing() }, { holding(1), true, failing() }, { holding(1), true, failing() },
                { holding(1), true, failing() }, { holding(1), true, failing() }, { holding(1), true, failing() } },
            { ms(2'000), ms(4'000), ms(8'000), ms(16'000), ms(32'000), ms(60'000), ms(60'000) } },
        { "retryable errors back off, a clean pass starts over", kEarlierRules,
            { { holding(1), true, retry }, { holding(1), true, retry }, { holding(1), true, idle }, { holding(1), true, retry } },
            { ms(2'000), ms(4'000), ms(5'000), ms(2'000) } },
        { "errors held back by their recording do not slow the worker", kCurrentRules,
            { { holding(1), true, held }, { holding(1), true, held } }, { ms(5'000), ms(5'000) } },
        { "current: no configuration starts the back-off over", kCurrentRules,
            { { holding(1), true, failing() }, { holding(1), true, failing() }, { empty_slot() }, { holding(1), true, failing() } },
            { ms(2'000), ms(4'000), ms(5'000), ms(2'000) } },
        { "earlier: no configuration keeps the back-off", kEarlierRules,
            { { holding(1), true, failing() }, { holding(1), true, failing() }, { empty_slot() }, { holding(1), true, failing() } },
            { ms(2'000), ms(4'000), ms(5'000), ms(8'000) } },
        { "current: setup failures wait a fixed 5 s", kCurrentRules, { { poisoned() }, { holding(1), false }, { holding(1), false } },
            { ms(5'000), ms(5'000), ms(5'000) } },
        { "earlier: setup failures back off", kEarlierRules, { { poisoned() }, { holding(1), false }, { holding(1), false } },
            { ms(2'000), ms(4'000), ms(8'000) } },
        { "a revoked lease in the slot counts as no configuration", kEarlierRules, { { std::optional<Config>(Config { Lease { 1, false } }) } },
            { ms(5'000) } },
    };
    for (auto const& row : rows)
        EXPECT_EQ(run(row.rules, row.cycles).path.waits, row.waits) << row.name;
}

TEST(WorkerLoop, TheSnapshotSaysWhatTheLastCycleDid)
{
    Summary const retry { 1, 0, false };
    // Without a configuration: the current path shows no retry time, the earlier one shows it.
    auto current = run(kCurrentRules, { { empty_slot() } });
    auto earlier = run(kEarlierRules, { { empty_slot() } });
    ASSERT_EQ(current.path.at_wait.size(), 1u);
    EXPECT_EQ(current.path.at_wait[0].last_error, "not configured");
    EXPECT_EQ(current.path.at_wait[0].next_retry_epoch_ms, std::nullopt);
    EXPECT_EQ(earlier.path.at_wait[0].last_error, "not configured");
    // The clock starts at 1,000 and the wait is 5,000.
    EXPECT_EQ(earlier.path.at_wait[0].next_retry_epoch_ms, 6'000u);

    // A failed pass, then retryable errors, then a clean pass.
    auto cycles = run(kCurrentRules, { { holding(1), true, failing() }, { holding(1), true, retry }, { holding(1), true, Summary {} } });
    // The cycles run at 1,000, 3,000 and 7,000, as the first two wait 2,000 and 4,000. A failed
    // pass and one with retryable errors count towards the same back-off, which is why the second
    // wait is doubled.
    auto const& seen = cycles.path.at_wait;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].last_error, "pass broke");
    EXPECT_EQ(seen[0].next_retry_epoch_ms, 1'000u + 2'000u);
    EXPECT_EQ(seen[1].last_error, "retryable pending");
    EXPECT_EQ(seen[1].last_result, retry);
    EXPECT_EQ(seen[1].next_retry_epoch_ms, 3'000u + 4'000u);
    EXPECT_EQ(seen[2].last_error, std::nullopt);
    EXPECT_EQ(seen[2].next_retry_epoch_ms, std::nullopt);
    EXPECT_EQ(seen[2].last_run_epoch_ms, 7'000u);

    // The end: inactive, stopped now, no retry; stop_requested cleared or kept by the rules.
    EXPECT_FALSE(current.end.active);
    EXPECT_FALSE(current.end.stop_requested);
    // The single 5 s wait has moved the clock from 1,000 to 6,000 by the time the loop ends.
    EXPECT_EQ(current.end.last_stopped_epoch_ms, 6'000u);
    EXPECT_EQ(current.end.next_retry_epoch_ms, std::nullopt);
    EXPECT_FALSE(earlier.end.active);
    EXPECT_TRUE(earlier.end.stop_requested);
}

TEST(WorkerLoop, AClientIsBuiltOncePerLease)
{
    // Lease 1 is built once and reused, and lease 2 replaces it. The empty slot then drops that
    // client, so lease 2 is built a second time although its id has not changed.
    auto runs = run(kCurrentRules, { { holding(1) }, { holding(1) }, { holding(2) }, { empty_slot() }, { holding(2) } });
    EXPECT_EQ(runs.path.clients_built, (std::vector<int> { 1, 2, 2 })) << "a cycle without configuration drops the client";
}

TEST(WorkerLoop, RetryTimesSaturate)
{
    // Without the limit, the second sum would wrap round to 3. A negative delay adds nothing.
    EXPECT_EQ(plus(10, milliseconds(5)), 15u);
    EXPECT_EQ(plus(UINT64_MAX - 1, milliseconds(5)), UINT64_MAX);
    EXPECT_EQ(plus(10, milliseconds(-5)), 10u);
}

// A stop signal as small as a path's could be.
struct Flag {
    // Guards set, and cv is waited on with it.
    std::mutex mutex;
    std::condition_variable cv;
    bool set { false };
};

TEST(WorkerThread, RunsNamedEndsOnAnExceptionAndIsReapedOnceFinished)
{
    WorkerThread<Flag> thread;
    // Written by the worker before it starts waiting, and read here only after the worker has
    // finished and been reaped.
    std::string name;
    ASSERT_TRUE(thread.spawn("nuvra-worker-thread-test", "test", [&](Flag& flag) {
        char buffer[32] = {};
        (void)::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        name = buffer;
        std::unique_lock lock(flag.mutex);
        flag.cv.wait(lock, [&] { return flag.set; });
        // An exception that leaves the function of a std::thread ends the whole process, so
        // getting past this point shows that WorkerThread catches it.
        throw std::runtime_error("stray");
    }));
    ASSERT_TRUE(thread.signal);
    // The worker cannot finish before the flag is set, so this call must leave the thread in
    // place.
    thread.reap_if_finished();
    EXPECT_TRUE(thread.thread) << "still running: not reaped";
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing the flag and going to sleep.
        std::scoped_lock lock(thread.signal->mutex);
        thread.signal->set = true;
    }
    thread.signal->cv.notify_all();
    // Reaping does nothing until the worker is marked finished, so the test waits for that mark
    // first. After the reap, signal is empty and may not be used.
    while (!thread.finished->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread.reap_if_finished();
    EXPECT_FALSE(thread.thread);
    EXPECT_FALSE(thread.signal);
    EXPECT_EQ(name, "nuvra-worker-th") << "Linux keeps 15 bytes of the name";
}

}
}
