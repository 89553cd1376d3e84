/*
 * Checks how the delivery worker paces its passes, reports its state and obeys start and stop, at
 * three levels. The first group runs the loop on the test's own thread with scripted pass outcomes
 * and a clock that moves only when the loop waits, so delays are compared exactly and nothing
 * sleeps. The second group starts real threads through the manager with fake passes, and uses
 * promises to hold a thread at a chosen point. The last group lets the real pass talk to a fake
 * service and watches the recording's folder disappear.
 */
#include "audio_v3/recording/delivery/worker.hpp"

#include "delivery_fixture.hpp"
#include "test_support/fake_app.hpp"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

using std::chrono::milliseconds;
using Outcome = std::expected<DeliveryRunSummary, std::string>;

// The scripted clock starts here, and expected times are written as this value plus the waits so
// far.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// The loop driven by hand: scripted pass outcomes, an injected clock that moves by each
// wait, and a record of every wait with the state as it was when the wait began.
struct Script {
    std::mutex mutex;
    std::deque<Outcome> outcomes;
    std::vector<milliseconds> waits;
    std::vector<WorkerState> states_at_wait;
    std::vector<credential_lease::CredentialLease> leases; // the client's lease in each pass
    // Counted against all waits since the last reset(). Left at zero, the very first wait ends the
    // loop.
    std::size_t stop_after { 0 };
    std::uint64_t wall { kStart };
    // Called with the number of the pass, counting from 1, so a test can change the configuration
    // or send a stop during a chosen pass.
    std::function<void(std::size_t)> on_pass;
    support::Guarded<WorkerState>* state { nullptr };

    // Lets one test run several scripts. The clock returns to kStart, while the state pointer
    // stays because run() sets it each time.
    void reset()
    {
        outcomes.clear();
        waits.clear();
        states_at_wait.clear();
        leases.clear();
        stop_after = 0;
        wall = kStart;
        on_pass = nullptr;
    }

    WorkerEnvironment environment()
    {
        WorkerEnvironment env;
        env.now_epoch_ms = [this] {
            std::lock_guard lock(mutex);
            return wall;
        };
        env.wait = [this](StopChannel& stop, milliseconds delay) {
            std::lock_guard lock(mutex);
            // The state is copied before the clock moves, so a test sees what the loop had
            // published when it went to sleep. Without a state pointer, waits are recorded but
            // states are not.
            if (state)
                states_at_wait.push_back(*state->with([](WorkerState& s) { return s; }));
            waits.push_back(delay);
            wall += static_cast<std::uint64_t>(delay.count());
            // Returning true tells the loop to end. Once the count is reached, the stop channel is
            // not read at all.
            return waits.size() >= stop_after || stop.try_receive();
        };
        env.pass = [this](std::filesystem::path const&, HttpClient& client, ServerDisavowal&, PassMemory&) -> Outcome {
            std::size_t n;
            // When the script runs out of outcomes the pass reports an empty summary, which the
            // loop treats as idle and follows with a 5 s wait.
            Outcome next = DeliveryRunSummary {};
            {
                std::lock_guard lock(mutex);
                leases.push_back(client.config().lease);
                n = leases.size();
                if (!outcomes.empty()) {
                    next = outcomes.front();
                    outcomes.pop_front();
                }
            }
            // Called after the lock is released, so the hook can use the script's own data without
            // deadlocking on its mutex.
            if (on_pass)
                on_pass(n);
            return next;
        };
        return env;
    }
};

// Lets a test name just the counters it cares about, as a lambda applied to a default summary.
DeliveryRunSummary with(auto set)
{
    DeliveryRunSummary s;
    set(s);
    return s;
}

class WorkerLoopTest : public ::testing::Test {
protected:
    // Each call installs a new lease, even for the same token. The scripted pass makes no request,
    // so the origin only has to be accepted by configure().
    void install(std::string const& token = kToken)
    {
        auto snapshot = configure(manager, { "https://127.0.0.1:9", token, kVersion });
        ASSERT_TRUE(snapshot) << snapshot.error();
    }

    // Runs the loop on this thread until `waits` waits happened.
    void run(std::size_t waits)
    {
        // The loop runs on the calling thread, so this count is what brings control back when no
        // stop is sent. `waits` is the total since the last reset(), not an addition to it.
        script.stop_after = waits;
        script.state = &state;
        auto env = script.environment();
        run_worker_loop(temp.path(), manager, stop, state, disavowal, env);
    }

    std::vector<milliseconds> waits() const { return script.waits; }

    nuvra::testing::TempDir temp { "nuvra-worker" };
    recording_shared::ConfigManager manager;
    ServerDisavowal disavowal;
    StopChannel stop;
    support::Guarded<WorkerState> state;
    Script script;
};

milliseconds s(int seconds) { return milliseconds(seconds * 1000); }

TEST_F(WorkerLoopTest, WaitsFollowEachOutcome)
{
    // One script per row: outcome i is followed by wait i, so both lists have the same length.
    struct Row {
        char const* name;
        std::vector<Outcome> outcomes;
        std::vector<milliseconds> waits;
    };
    auto fail = Outcome(std::unexpected(std::string("Failed to list recordings: boom")));
    auto retry = Outcome(with([](auto& x) { x.retryable_error_count = 1; }));
    auto idle = Outcome(with([](auto& x) { x.scanned_recording_count = 3; }));
    auto heartbeat_only = Outcome(with([](auto& x) { x.heartbeat_count = 2; x.blocked_recording_count = 1; x.terminal_error_count = 4; }));
    // The pace depends on retryable errors that were not held back. Here 1 - 1 = 0, so the wait is
    // the idle 5 s and the back-off resets. In held_and_down 2 - 1 = 1 error remains, which backs
    // off at 2 s, then 4 s.
    auto held = Outcome(with([](auto& x) { x.retryable_error_count = 1; x.held_back_error_count = 1; }));
    auto held_and_down = Outcome(with([](auto& x) { x.retryable_error_count = 2; x.held_back_error_count = 1; }));
    // The back-off doubles from 2 s, and the step after 32 s is capped at 60 s instead of 64 s.
    // Any pass without a counted error starts it over: after 2, 4, 8 an idle pass waits 5 s and
    // the next failure waits 2 s again. In the last row the final outcome has both work and an
    // error; its 2 s is the first back-off step, as errors take precedence over work.
    std::vector<Row> rows = {
        { "failing passes double the delay up to 60 s", { fail, fail, fail, fail, fail, fail, fail }, { s(2), s(4), s(8), s(16), s(32), s(60), s(60) } },
        { "retryable errors back off the same way", { retry, retry, retry, retry, retry, retry }, { s(2), s(4), s(8), s(16), s(32), s(60) } },
        { "a clean pass resets the delay", { fail, retry, fail, idle, fail }, { s(2), s(4), s(8), s(5), s(2) } },
        { "heartbeats, blocks and terminal errors are not work", { heartbeat_only, idle }, { s(5), s(5) } },
        { "errors that held back their own recording leave the pace alone", { held, held, held_and_down, held_and_down, held, held_and_down },
            { s(5), s(5), s(2), s(4), s(5), s(2) } },
        { "each kind of work brings the next pass in 2 s",
            { with([](auto& x) { x.declared_stop_count = 1; }), with([](auto& x) { x.uploaded_segment_count = 1; }),
                with([](auto& x) { x.dropped_confirmed_segment_count = 1; }), with([](auto& x) { x.deleted_recording_count = 1; }),
                with([](auto& x) { x.cancelled_recording_count = 1; }), with([](auto& x) { x.expired_residue_count = 1; }),
                with([](auto& x) { x.uploaded_segment_count = 1; x.retryable_error_count = 1; }) },
            { s(2), s(2), s(2), s(2), s(2), s(2), s(2) } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the waits of the previous row, which would otherwise count towards this row's
        // limit.
        script.reset();
        install();
        script.outcomes.assign(row.outcomes.begin(), row.outcomes.end());
        run(row.waits.size());
        EXPECT_EQ(waits(), row.waits);
    }
}

// Passes failing for a service outage back off to 60 s; the live recording the passes
// found still gets its heartbeat every 30 s from inside the waits.
TEST_F(WorkerLoopTest, ALiveRecordingKeepsItsHeartbeatThroughTheBackoff)
{
    install();
    // Steady time is simulated too and moves only inside the waits, so gaps between heartbeats are
    // exact. Only differences are compared, so the starting point has no meaning.
    std::chrono::steady_clock::time_point steady { std::chrono::hours(5) };
    std::vector<std::chrono::steady_clock::time_point> beats;
    // Shared by the pass and the tending hook: both note the beat in the pass memory, which
    // decides when the next is due, and in the list checked at the end.
    auto beat = [&](PassMemory& memory) {
        memory.heartbeats["live"] = steady;
        beats.push_back(steady);
    };
    auto env = script.environment();
    // A copy of the original wait; calling env.wait from its own replacement would recurse.
    auto inner_wait = env.wait;
    env.wait = [&](StopChannel& channel, milliseconds delay) {
        steady += delay;
        return inner_wait(channel, delay);
    };
    env.steady_now = [&] { return steady; };
    auto inner_pass = env.pass;
    env.pass = [&](std::filesystem::path const& root, HttpClient& client, ServerDisavowal& d, PassMemory& memory) {
        // Marks the recording as live in the pass memory, which is how the loop knows that there
        // is something to tend between passes.
        memory.live["live"] = "client-1";
        if (!memory.heartbeats.contains("live") || steady - memory.heartbeats["live"] >= kHeartbeatInterval)
            beat(memory);
        return inner_pass(root, client, d, memory);
    };
    int tended = 0;
    // Runs from inside the waits. It beats only when a full interval has passed since the last
    // beat, whether that one came from a pass or from here.
    env.tend = [&](std::filesystem::path const&, HttpClient&, ServerDisavowal&, PassMemory& memory) {
        ++tended;
        DeliveryRunSummary summary;
        if (steady - memory.heartbeats["live"] >= kHeartbeatInterval) {
            beat(memory);
            summary.heartbeat_count = 1;
        }
        return summary;
    };
    auto down = Outcome(with([](auto& x) { x.retryable_error_count = 1; }));
    script.outcomes.assign(9, down);
    // Long delays are cut into shorter waits for tending, so the number of waits is not fixed in
    // advance. The limit is set far out of reach and the stop sent in the ninth pass ends the
    // loop.
    script.stop_after = 1'000;
    script.state = &state;
    script.on_pass = [&](std::size_t n) {
        if (n == 9)
            stop.send();
    };
    run_worker_loop(temp.path(), manager, stop, state, disavowal, env);

    // With fewer than two beats the loop below would compare nothing and the test would pass
    // without proving anything.
    ASSERT_GE(beats.size(), 2u);
    milliseconds longest { 0 };
    for (std::size_t i = 1; i < beats.size(); ++i)
        longest = std::max(longest, std::chrono::duration_cast<milliseconds>(beats[i] - beats[i - 1]));
    EXPECT_LE(longest, kHeartbeatInterval);
    EXPECT_GT(tended, 0);
    // The waits still add up to the back-off: 2, 4, 8, 16, 32, 60, 60, 60 s between passes.
    milliseconds total { 0 };
    for (auto w : waits())
        total += w;
    // Nine passes have eight delays between them, 242 s in total. The upper bound of 302 s leaves
    // room for one more 60 s wait after the ninth pass, in which the stop may be read.
    EXPECT_GE(total, s(2 + 4 + 8 + 16 + 32 + 60 + 60 + 60));
    EXPECT_LE(total, s(2 + 4 + 8 + 16 + 32 + 60 + 60 + 60 + 60));
}

TEST_F(WorkerLoopTest, TheStateTellsWhatTheLastCycleDid)
{
    install();
    auto summary = with([](auto& x) { x.uploaded_segment_count = 2; x.retryable_error_count = 1; });
    // A failed listing, a pass with both uploads and a retryable error, then an empty pass: waits
    // of 2, 4 and 5 s.
    script.outcomes = { Outcome(std::unexpected(std::string("listing failed"))), summary, DeliveryRunSummary {} };
    run(3);
    ASSERT_EQ(script.states_at_wait.size(), 3u);

    auto const& failed = script.states_at_wait[0];
    EXPECT_EQ(failed.last_error, "listing failed");
    EXPECT_EQ(failed.last_run_epoch_ms, kStart);
    EXPECT_EQ(failed.next_retry_epoch_ms, kStart + 2'000);
    // A pass that fails outright has no summary to publish, so the result stays empty, while the
    // next one publishes both its summary and an error text.
    EXPECT_FALSE(failed.last_result);

    auto const& retrying = script.states_at_wait[1];
    EXPECT_EQ(retrying.last_error, retryable_pending_text);
    EXPECT_EQ(retrying.last_run_epoch_ms, kStart + 2'000);
    // The uploads in this pass do not shorten the delay: the retryable error makes it the second
    // back-off step, 4 s.
    EXPECT_EQ(retrying.next_retry_epoch_ms, kStart + 2'000 + 4'000);
    EXPECT_EQ(retrying.last_result, summary);

    auto const& clean = script.states_at_wait[2];
    EXPECT_FALSE(clean.last_error);
    // A retry time is published only while an error is pending; the ordinary 5 s wait does not set
    // one.
    EXPECT_FALSE(clean.next_retry_epoch_ms);
    EXPECT_EQ(clean.last_result, DeliveryRunSummary {});

    auto end = *state.with([](WorkerState& s) { return s; });
    EXPECT_FALSE(end.active);
    // The clock has already moved by the last wait when the loop ends, so the stop time is kStart
    // plus 2 + 4 + 5 = 11 s.
    EXPECT_EQ(end.last_stopped_epoch_ms, kStart + 2'000 + 4'000 + 5'000);
}

TEST_F(WorkerLoopTest, WithoutConfigurationItIdlesEveryFiveSeconds)
{
    // Nothing installed, then a revoked lease, then a cleared slot: never a pass.
    script.on_pass = [](std::size_t) { FAIL() << "no pass without an active lease"; };
    script.stop_after = 1;
    run(2);
    EXPECT_EQ(waits(), (std::vector<milliseconds> { s(5), s(5) }));
    auto at = script.states_at_wait.back();
    EXPECT_EQ(at.last_error, not_configured_text);
    // Missing configuration is reported as an error text but without a retry time, unlike a failed
    // pass.
    EXPECT_FALSE(at.next_retry_epoch_ms);

    script.reset();
    install();
    (**manager.current()).lease.revoke();
    // The slot still holds a configuration here, but its lease is revoked, and that alone keeps
    // the loop idle. reset() removed the failing hook, so the empty lease list is what proves that
    // no pass ran.
    run(1);
    EXPECT_EQ(waits(), (std::vector<milliseconds> { s(5) }));
    EXPECT_EQ(script.leases.size(), 0u);
}

TEST_F(WorkerLoopTest, NotConfiguredResetsTheBackoff)
{
    install();
    // Two failing passes (2 s, 4 s), then the configuration goes away (5 s), then a new one
    // fails again: the delay starts over at 2 s.
    script.outcomes = { Outcome(std::unexpected(std::string("x"))), Outcome(std::unexpected(std::string("x"))), Outcome(std::unexpected(std::string("x"))) };
    script.on_pass = [&](std::size_t n) {
        // Cleared during the second pass, whose failure still earns its 4 s. The loop notices the
        // missing configuration on the next cycle.
        if (n == 2)
            (void)clear(manager);
    };
    script.stop_after = 5;
    script.state = &state;
    auto env = script.environment();
    auto inner_wait = env.wait;
    env.wait = [&](StopChannel& channel, milliseconds delay) {
        bool stopped = inner_wait(channel, delay);
        // The third wait is the idle one. Installing at its end gives the next cycle an active
        // lease, so the third scripted failure follows.
        if (script.waits.size() == 3)
            install("tok-SECRET-2");
        return stopped;
    };
    run_worker_loop(temp.path(), manager, stop, state, disavowal, env);
    // The final 5 s comes from a fourth pass, for which no outcome is left and which therefore
    // counts as idle.
    EXPECT_EQ(waits(), (std::vector<milliseconds> { s(2), s(4), s(5), s(2), s(5) }));
}

TEST_F(WorkerLoopTest, APoisonedConfigurationLockRetriesInFiveSeconds)
{
    install();
    manager.poison();
    run(2);
    EXPECT_EQ(waits(), (std::vector<milliseconds> { s(5), s(5) }));
    auto at = script.states_at_wait[0];
    EXPECT_EQ(at.last_error, recording_shared::config_lock_poisoned_text);
    // A poisoned lock does publish a retry time, and the delay stays at 5 s instead of doubling.
    EXPECT_EQ(at.next_retry_epoch_ms, kStart + 5'000);
}

TEST_F(WorkerLoopTest, TheClientIsReusedOnlyForTheSameLease)
{
    install();
    script.on_pass = [&](std::size_t n) {
        // Done inside the second pass, so that pass keeps the old client and the third is the
        // first to see the new lease.
        if (n == 2)
            install(); // the same token, but a new lease
    };
    run(3);
    ASSERT_EQ(script.leases.size(), 3u);
    EXPECT_TRUE(script.leases[0].same_lease(script.leases[1]));
    EXPECT_FALSE(script.leases[1].same_lease(script.leases[2]));
    // The recorded lease is a copy taken before the change, yet it reads as inactive: copies share
    // their state, and installing a new configuration revokes the old lease.
    EXPECT_FALSE(script.leases[1].is_active());
}

TEST_F(WorkerLoopTest, AStopMessageEndsTheLoopBeforeTheFirstPass)
{
    install();
    stop.send();
    // The limit of 100 is never reached when the stop is honoured. If it were ignored, the loop
    // would still end and the checks would fail instead of hanging.
    run(100);
    EXPECT_TRUE(waits().empty());
    EXPECT_TRUE(script.leases.empty());
}

// The manager and its commands, with a real thread.
class WorkerManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto snapshot = configure(manager, { "https://127.0.0.1:9", kToken, kVersion });
        ASSERT_TRUE(snapshot) << snapshot.error();
    }

    // Real waits, shortened so the test does not sleep for seconds.
    WorkerEnvironment fast(std::function<Outcome()> pass)
    {
        WorkerEnvironment env;
        env.now_epoch_ms = [] { return recording::now_epoch_ms(); };
        env.wait = [](StopChannel& stop, milliseconds delay) { return stop.receive_for(delay / 100); };
        // The given function runs on the worker's thread, so the counters it shares with a test
        // are atomic. The real arguments are dropped because these tests look at the thread's
        // life, not at deliveries.
        env.pass = [pass = std::move(pass)](auto const&, auto&, auto&, auto&) { return pass(); };
        return env;
    }

    // Polls every 5 ms for up to ten seconds. A snapshot that fails counts as not ready yet, and
    // running out of time gives an empty optional.
    static std::optional<DeliveryWorkerSnapshot> wait_until(DeliveryWorkerManager& worker, std::function<bool(DeliveryWorkerSnapshot const&)> done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto snap = worker.snapshot();
            if (snap && done(*snap))
                return *snap;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return std::nullopt;
    }

    nuvra::testing::FakeApp app;
    recording_shared::ConfigManager manager;
    ServerDisavowal disavowal;
};

TEST_F(WorkerManagerTest, StartStopAndStatusTellTheTruth)
{
    // Holds the first pass open until the test releases it, so the stop can be sent while the
    // thread is certainly busy. These locals come before the worker, so the references its pass
    // captures outlive it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> passes { 0 };
    auto summary = with([](auto& x) { x.uploaded_segment_count = 1; });
    DeliveryWorkerManager worker(fast([&] {
        if (passes++ == 0)
            released.wait();
        return Outcome(summary);
    }));

    auto never = worker_status(worker);
    ASSERT_TRUE(never);
    EXPECT_EQ(support::json::dump(to_json(*never)),
        R"({"active":false,"stop_requested":false,"last_started_epoch_ms":null,"last_stopped_epoch_ms":null,)"
        R"("last_run_epoch_ms":null,"next_retry_epoch_ms":null,"last_error":null,"last_result":null})");

    auto first = worker_start(app, worker, manager, disavowal);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->active);
    ASSERT_TRUE(first->last_started_epoch_ms);
    // Moves the clock on by a few milliseconds, so that equal start times below show that the
    // second start left the running thread alone.
    std::this_thread::sleep_for(milliseconds(5));
    auto second = worker_start(app, worker, manager, disavowal);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->last_started_epoch_ms, first->last_started_epoch_ms);

    // Once the thread is inside its first pass, the stop is seen only when it comes out.
    ASSERT_TRUE(wait_until(worker, [&](auto const&) { return passes.load() >= 1; }));
    auto stopping = worker_stop(worker);
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(stopping->active);
    EXPECT_TRUE(stopping->stop_requested);
    EXPECT_TRUE(worker_status(worker)->stop_requested);
    release.set_value();
    auto ended = wait_until(worker, [](auto const& s) { return !s.active; });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->stop_requested);
    EXPECT_TRUE(ended->last_stopped_epoch_ms);
    EXPECT_EQ(ended->last_result, summary);
    // The stop was waiting when the held pass returned, so no second pass began.
    EXPECT_EQ(passes.load(), 1);

    // A new start: a new thread, the old result kept until its first pass.
    auto again = worker_start(app, worker, manager, disavowal);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->active);
    EXPECT_FALSE(again->last_stopped_epoch_ms);
    EXPECT_TRUE(again->last_result);
    // The counter is past zero by now, so these passes do not block on the promise.
    EXPECT_TRUE(wait_until(worker, [&](auto const&) { return passes.load() >= 3; }));
}

// A stop then a start (a sign-out and a sign-in close together) must leave a worker that
// delivers, not one that reports itself active while it ends.
TEST_F(WorkerManagerTest, AStartAfterAStopLeavesAWorkerThatRuns)
{
    auto summary = with([](auto& x) { x.uploaded_segment_count = 1; });
    {
        SCOPED_TRACE("the stop not read yet: taken back, the same thread runs on");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> passes { 0 };
        DeliveryWorkerManager worker(fast([&] {
            if (passes++ == 0)
                released.wait();
            return Outcome(summary);
        }));
        auto first = worker_start(app, worker, manager, disavowal);
        ASSERT_TRUE(first);
        ASSERT_TRUE(worker_stop(worker));
        auto again = worker_start(app, worker, manager, disavowal);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->active);
        EXPECT_FALSE(again->stop_requested);
        // An unchanged start time shows that the same thread runs on, and the three passes awaited
        // below show that it did not act on the withdrawn stop.
        EXPECT_EQ(again->last_started_epoch_ms, first->last_started_epoch_ms);
        release.set_value();
        EXPECT_TRUE(wait_until(worker, [&](auto const& s) { return passes.load() >= 3 && s.active; }));
    }
    {
        SCOPED_TRACE("the stop already read: the start waits for that thread to end, then starts anew");
        std::promise<void> taken_promise, leave_promise;
        auto taken = taken_promise.get_future();
        std::shared_future<void> leave = leave_promise.get_future().share();
        std::atomic<bool> held { false };
        std::atomic<int> passes { 0 };
        auto env = fast([&] {
            passes++;
            return Outcome(summary);
        });
        // Waits last until a stop comes; the first stop read is held until the test lets it go.
        env.wait = [&, leave](StopChannel& stop, milliseconds) {
            bool const got = stop.receive_for(std::chrono::seconds(30));
            // The exchange makes only the first stop wait here; later ones, such as the one meant
            // for the second thread, go straight through.
            if (got && !held.exchange(true)) {
                taken_promise.set_value();
                leave.wait();
            }
            return got;
        };
        DeliveryWorkerManager worker(std::move(env));
        ASSERT_TRUE(worker_start(app, worker, manager, disavowal));
        ASSERT_TRUE(wait_until(worker, [&](auto const&) { return passes.load() >= 1; }));
        ASSERT_TRUE(worker_stop(worker));
        // Once this is ready the stop has left the channel and can no longer be taken back, which
        // is the case under test.
        ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // This start blocks until the old thread has gone, so it runs on another thread while the
        // test keeps the means to release it.
        auto restarting = std::async(std::launch::async, [&] { return worker_start(app, worker, manager, disavowal); });
        EXPECT_EQ(restarting.wait_for(milliseconds(100)), std::future_status::timeout) << "the start waits for the leaving thread";
        // The old thread is parked in its wait and will not pass again, so any higher count must
        // come from the new one.
        int const before = passes.load();
        leave_promise.set_value();
        auto again = restarting.get();
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->active);
        EXPECT_FALSE(again->stop_requested);
        EXPECT_FALSE(again->last_stopped_epoch_ms);
        EXPECT_TRUE(wait_until(worker, [&](auto const& s) { return passes.load() > before && s.active; }));
    }
}

TEST_F(WorkerManagerTest, StartWithoutConfigurationRunsAndSaysSo)
{
    (void)clear(manager);
    DeliveryWorkerManager worker(fast([] { return Outcome(DeliveryRunSummary {}); }));
    // Starting is not refused without a configuration: the thread runs, idles and explains itself
    // through last_error.
    ASSERT_TRUE(worker_start(app, worker, manager, disavowal));
    auto idle = wait_until(worker, [](auto const& s) { return s.last_error.has_value(); });
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->active);
    EXPECT_EQ(idle->last_error, not_configured_text);
    EXPECT_FALSE(idle->next_retry_epoch_ms);
}

TEST_F(WorkerManagerTest, LockAndRootFailuresAreReportedAsTexts)
{
    {
        DeliveryWorkerManager worker(fast([] { return Outcome(DeliveryRunSummary {}); }));
        app.fail_app_data_dir("Failed to resolve app data dir: no home directory");
        auto refused = worker_start(app, worker, manager, disavowal);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Failed to resolve app data dir: no home directory");
        // The data directory is resolved before any thread is started, so a refusal leaves the
        // worker inactive.
        EXPECT_FALSE(worker_status(worker)->active);
    }
    {
        DeliveryWorkerManager worker(fast([] { return Outcome(DeliveryRunSummary {}); }));
        worker.poison_control();
        // start() is called directly with a path, which keeps the app's data directory, made to
        // fail above, out of this check. The poisoned control lock is reported before that path
        // matters.
        for (auto const& result : { worker_status(worker), worker_stop(worker), worker.start("/nonexistent", manager, disavowal) }) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), worker_control_poisoned_text);
        }
    }
    {
        DeliveryWorkerManager worker(fast([] { return Outcome(DeliveryRunSummary {}); }));
        // The control lock still works here, so the error text tells the two locks apart.
        worker.poison_state();
        for (auto const& result : { worker_status(worker), worker_stop(worker) }) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), worker_state_poisoned_text);
        }
    }
}

TEST_F(WorkerManagerTest, TheThreadCarriesItsNameCutToFifteenBytes)
{
    std::promise<std::string> name;
    // The pass runs repeatedly, but a promise can be set only once; a second set_value would throw
    // on the worker's thread.
    std::atomic<bool> once { false };
    DeliveryWorkerManager worker(fast([&] {
        if (!once.exchange(true)) {
            char buffer[32] = {};
            // Read from inside the pass because that is where the worker's own thread runs. Linux
            // limits a thread name to 16 bytes including the terminator, hence the 15 visible
            // characters expected below.
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
        }
        return Outcome(DeliveryRunSummary {});
    }));
    ASSERT_TRUE(worker.start(app.data_root.path(), manager, disavowal));
    EXPECT_EQ(name.get_future().get(), "audio-v3-delive");
}

}
}

namespace nuvra::audio_v3::recording::delivery::test {
namespace {

// The worker's thread with the real pass against the fake service: a stopped recording is
// declared, uploaded and removed by consecutive passes, waits shortened a hundredfold.
class WorkerDeliveryTest : public DeliveryFixture { };

TEST_F(WorkerDeliveryTest, AStoppedRecordingIsDeliveredAndRemoved)
{
    s_fake->declare("r-1", kClient);
    // Two full segments and a short last one of 778 bytes, each given as index and size.
    make({ .id = "r-1", .status = RecordingStatus::Stopped, .segments = { { 0, 320'000 }, { 1, 320'000 }, { 2, 778 } } });
    auto env = WorkerEnvironment::system();
    env.wait = [](StopChannel& stop, std::chrono::milliseconds delay) { return stop.receive_for(delay / 100); };
    env.client_options = client_options();
    DeliveryWorkerManager worker(env);
    ASSERT_TRUE(worker.start(root, manager, disavowal));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::exists(dir("r-1")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(dir("r-1")));
    auto view = s_fake->recording("r-1");
    EXPECT_EQ(view["confirmed_segment_indexes"], Json({ 0, 1, 2 }));
    EXPECT_EQ(view["status"], "completed");
    // The stop was declared once, with a total of three segments; a repeated declaration would add
    // a second entry.
    EXPECT_EQ(view["stop_counts"], Json({ 3 }));

    auto snap = worker.stop();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->last_result);
    // The message after << is evaluated only when the check fails, that is when last_error holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(snap->last_error) << *snap->last_error;
}

TEST_F(WorkerDeliveryTest, AServiceRevocationIdlesUntilANewConfiguration)
{
    s_fake->declare("r-1", kClient);
    make({ .id = "r-1", .status = RecordingStatus::Stopped, .segments = { { 0, 1000 } } });
    // A single 401 on the status endpoint. It is used up after one request, so the renewed token
    // meets no fault.
    s_fake->fault(Json { { "match", { { "endpoint", "status" } } }, { "times", 1 }, { "action", { { "status", 401 }, { "json", Json::object() } } } });
    auto env = WorkerEnvironment::system();
    env.wait = [](StopChannel& stop, std::chrono::milliseconds delay) { return stop.receive_for(delay / 100); };
    env.client_options = client_options();
    DeliveryWorkerManager worker(env);
    ASSERT_TRUE(worker.start(root, manager, disavowal));

    // Like wait_until above, but with a limit of 20 s and a plain yes or no as the answer.
    auto wait_for = [&](auto done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto snap = worker.snapshot();
            if (snap && done(*snap))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(wait_for([](auto const& s) { return s.last_error == std::optional<std::string>(not_configured_text); }));
    // Losing the configuration must not cost any audio: the segment stays on disk until it can be
    // delivered.
    EXPECT_TRUE(fs::exists(dir("r-1") / segment_file_name(0)));
    EXPECT_FALSE(status(manager)->configured);

    // The running worker picks the new configuration up by itself, without a restart, and finishes
    // the same recording.
    install("tok-SECRET-renewed");
    EXPECT_TRUE(wait_for([&](auto const&) { return !fs::exists(dir("r-1")); }));
    EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    EXPECT_EQ(s_fake->recording("r-1")["confirmed_segment_indexes"], Json({ 0 }));
}

}
}
