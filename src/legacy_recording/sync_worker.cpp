/*
 * Runs sync passes on a background thread and lets callers start, stop and observe it. The manager
 * keeps two separately locked parts: the control part owns the thread and its stop signal, and the
 * state part holds the snapshot that the loop and the callers share. The thread drives the shared
 * worker loop through a small adapter that supplies the clock, the waits, the configuration and
 * the pass. Stopping only raises the signal, and a start that follows soon enough can take it
 * back; the destructor is where the manager waits for the thread to end.
 */
#include "legacy_recording/sync_worker.hpp"

#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/try.hpp"
#include "support/worker_loop.hpp"
#include "support/worker_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

namespace nuvra::legacy_recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Snapshot = NativeRecordingSyncWorkerSnapshot;

namespace {

namespace worker = support::worker;

constexpr worker::LoopRules kLoopRules {
    .logger_name = "nuvra::legacy_recording::sync_worker",
    .not_configured_text = sync_not_configured_text,
    .retryable_pending_text = sync_retryable_pending_text,
    .pass_failed_log = "native recording sync pass failed",
    .not_configured = worker::NotConfigured::ShowRetryKeepBackoff,
    .setup_failure = worker::SetupFailure::Backoff,
    .on_exit = worker::OnExit::KeepStopRequest,
};

std::uint64_t system_now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}

// The stop flag the thread reads. leaving is set, under the same lock, once the thread
// has acted on a stop: from then on a start must wait for it to end instead of withdrawing
// the stop.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop { false };
    bool leaving { false };

    void request()
    {
        {
            std::scoped_lock lock(mutex);
            stop = true;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex still held here.
        cv.notify_all();
    }
    // True when the stop was withdrawn (the thread had not yet acted on it).
    bool withdraw()
    {
        std::scoped_lock lock(mutex);
        if (leaving)
            return false;
        // Also the result when no stop was pending, so starting a worker that is already running
        // does no harm.
        stop = false;
        return true;
    }
    // Waits up to timeout; true when the thread must leave (and is now leaving).
    bool wait_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        // The predicate catches a stop raised before the wait began and ignores spurious wake-ups.
        // If a stop is withdrawn before the thread looks, the wait simply goes on; with a zero
        // time-out this is a plain poll.
        cv.wait_for(lock, timeout, [&] { return stop; });
        // Set under the same lock that read stop, so withdraw() cannot slip in between and report
        // success to a caller whose worker is about to end.
        if (stop)
            leaving = true;
        return stop;
    }
};

struct NativeRecordingSyncWorkerManager::Impl {
    explicit Impl(SyncWorkerEnvironment e)
        : env(std::move(e))
        , state(std::make_shared<support::Guarded<Snapshot>>())
    {
    }

    using Control = worker::WorkerThread<StopSignal>;

    SyncWorkerEnvironment env;
    // Shared because the thread's function keeps its own reference to the state.
    std::shared_ptr<support::Guarded<Snapshot>> state;
    // Covers the thread handle and its signal together, so starting, stopping and reaping cannot
    // overlap.
    support::Guarded<Control> control;
    // Set once, by the destructor, and not cleared again. The pass reads it between recordings and
    // segments, where the stop signal is not looked at.
    std::atomic<bool> closing { false };
};

namespace {

using Env = SyncWorkerEnvironment;
using SharedState = std::shared_ptr<support::Guarded<Snapshot>>;

bool wait_signal(StopSignal& signal, Env const& env, std::chrono::milliseconds nominal)
{
    // An environment without a wait_length gets the nominal time. Zero-length polls pass through
    // here too, so a test hook sees them among the waits.
    return signal.wait_for(env.wait_length ? env.wait_length(nominal) : nominal);
}

// This path's parts of the shared loop: the stop flag, waits of the environment's length,
// the pass that ends early when the program closes.
struct SyncPath {
    using Config = SyncConfig;
    using Client = NativeRecordingHttpClient;
    using Summary = NativeRecordingSyncRunSummary;

    // The adapter owns nothing. It lives on the worker thread's stack, and what it refers to must
    // last until the loop returns.
    fs::path const& root;
    NativeRecordingSyncConfigManager& config;
    StopSignal& signal;
    Env const& env;
    std::atomic<bool> const& closing;

    worker::LoopRules const& rules() const { return kLoopRules; }
    std::uint64_t now_epoch_ms() const { return env.now_epoch_ms(); }
    // Not a mere question: a true answer also marks the thread as leaving, after which a start can
    // no longer withdraw the stop. Whoever gets true must end the loop.
    bool stop_requested() { return wait_signal(signal, env, 0ms); }
    bool wait(std::chrono::milliseconds delay, NativeRecordingHttpClient*) { return wait_signal(signal, env, delay); }
    template<typename Fn>
    auto with_slot(Fn&& fn) { return config.with_slot(std::forward<Fn>(fn)); }
    std::expected<NativeRecordingHttpClient, std::string> make_client(SyncConfig fresh) const
    {
        return NativeRecordingHttpClient::create(std::move(fresh), env.client_options);
    }
    std::expected<NativeRecordingSyncRunSummary, std::string> pass(NativeRecordingHttpClient& client) { return env.pass(root, client, closing); }
    std::uint64_t held_back(NativeRecordingSyncRunSummary const&) const { return 0; }
};

std::expected<Snapshot, std::string> copy_state(support::Guarded<Snapshot>& state)
{
    // Copied under the lock, so the caller gets a consistent snapshot that later changes by the
    // loop do not touch.
    auto copy = state.with([](Snapshot& s) { return s; });
    if (!copy)
        return std::unexpected(std::string(sync_worker_state_poisoned_text));
    return *copy;
}

}

SyncWorkerEnvironment SyncWorkerEnvironment::system()
{
    SyncWorkerEnvironment env;
    env.now_epoch_ms = system_now_ms;
    env.wait_length = [](std::chrono::milliseconds nominal) { return nominal; };
    env.pass = [](fs::path const& root, NativeRecordingHttpClient& client, std::atomic<bool> const& closing) {
        PassOptions options;
        // Ties the pass to the manager's closing flag; without it a pass would work through its
        // whole backlog while the destructor waits.
        options.closing = &closing;
        return sync_once(root, client, options);
    };
    return env;
}

NativeRecordingSyncWorkerManager::NativeRecordingSyncWorkerManager()
    : NativeRecordingSyncWorkerManager(SyncWorkerEnvironment::system())
{
}

NativeRecordingSyncWorkerManager::NativeRecordingSyncWorkerManager(SyncWorkerEnvironment env)
    : m_impl(std::make_shared<Impl>(std::move(env)))
{
}

NativeRecordingSyncWorkerManager::~NativeRecordingSyncWorkerManager()
{
    // A long backlog must not hold the program's exit: the pass ends at its next segment.
    m_impl->closing = true;
    // Even with a poisoned control lock: a thread left unjoined would end the process.
    std::optional<std::thread> thread;
    m_impl->control.with_ignoring_poison([&](Impl::Control& c) {
        if (c.signal)
            c.signal->request();
        // Taken out under the lock but joined after it is released. The signal has to be raised
        // first: closing ends a pass, but a thread waiting between passes wakes only for the
        // signal.
        thread = c.take();
    });
    if (thread && thread->joinable())
        thread->join();
}

// Makes later access to the state fail, so that start, stop and snapshot answer with the
// poisoned-state text.
void NativeRecordingSyncWorkerManager::poison_state() { m_impl->state->poison(); }
void NativeRecordingSyncWorkerManager::poison_control() { m_impl->control.poison(); }

std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::start(fs::path const& root, NativeRecordingSyncConfigManager& config)
{
    enum class Outcome { Running,
        Started };
    std::string spawn_error;
    // The result has two layers: an outer failure means the control lock is poisoned, and an empty
    // inner value means the thread could not be spawned, with the reason in spawn_error. The whole
    // decision is made under the lock, so two starts cannot both spawn.
    auto started = m_impl->control.with([&](Impl::Control& c) -> std::optional<Outcome> {
        // Clears away a thread that has already ended, so that it is not taken for a running one
        // below.
        c.reap_if_finished();
        if (c.thread) {
            // Still running: a stop it has not acted on yet is withdrawn, so it runs on.
            if (c.signal->withdraw())
                return Outcome::Running;
            // Already leaving its loop: let it end (it only records its end), then start anew.
            c.join();
        }
        // The root is copied because the caller's path may not last. The configuration manager is
        // held by reference and must outlive the worker. The raw pointer to the implementation
        // holds because the destructor joins the thread before its members are destroyed.
        auto spawned = c.spawn(sync_worker_thread_name, kLoopRules.logger_name,
            [root, &config, state = m_impl->state, impl = m_impl.get()](StopSignal& signal) {
                SyncPath path { root, config, signal, impl->env, impl->closing };
                worker::run_worker_loop(path, *state);
            });
        if (!spawned) {
            spawn_error = spawned.error();
            return std::nullopt;
        }
        return Outcome::Started;
    });
    if (!started)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    if (!*started)
        return std::unexpected(fmt::format("Native recording sync worker start failed: {}", spawn_error));
    auto now = m_impl->env.now_epoch_ms();
    auto updated = m_impl->state->with([&](Snapshot& s) {
        if (**started == Outcome::Started) {
            worker::record_started(s, now);
        } else {
            // The worker never stopped, so only the stop request is cleared and the rest of its
            // record stays.
            s.stop_requested = false;
        }
        return s;
    });
    if (!updated)
        return std::unexpected(std::string(sync_worker_state_poisoned_text));
    return *updated;
}

std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::stop()
{
    // The state first, so a worker that ends at once still reports the stop it was asked.
    auto updated = m_impl->state->with([](Snapshot& s) {
        // An idle worker keeps the flag clear; otherwise its snapshot would show a stop that no
        // thread is there to carry out.
        if (s.active)
            s.stop_requested = true;
        return s;
    });
    // Sent even when the state above was poisoned; that error is reported only once the thread has
    // been told. Nothing is joined unless it has already finished, so the returned snapshot can
    // still show an active worker.
    auto sent = m_impl->control.with([](Impl::Control& c) {
        if (c.signal)
            c.signal->request();
        c.reap_if_finished();
    });
    if (!sent)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    if (!updated)
        return std::unexpected(std::string(sync_worker_state_poisoned_text));
    return *updated;
}

std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::snapshot()
{
    // Reading the state also collects a thread that has ended by itself.
    auto cleaned = m_impl->control.with([](Impl::Control& c) { c.reap_if_finished(); });
    if (!cleaned)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    return copy_state(*m_impl->state);
}

std::expected<Snapshot, std::string> recording_native_sync_worker_start(
    host::AppHandle const& app, NativeRecordingSyncWorkerManager& worker, NativeRecordingSyncConfigManager& config)
{
    auto root = NUVRA_TRY_VALUE(store::ensure_storage_root(app));
    return worker.start(root, config);
}

std::expected<Snapshot, std::string> recording_native_sync_worker_stop(NativeRecordingSyncWorkerManager& worker) { return worker.stop(); }

std::expected<Snapshot, std::string> recording_native_sync_worker_status(NativeRecordingSyncWorkerManager& worker) { return worker.snapshot(); }

// Works without the worker: the pass runs on the calling thread, whether or not a worker is
// running. It shares the pass lock with the worker, so the call can block until a pass in progress
// is over.
std::expected<NativeRecordingSyncRunSummary, std::string> recording_native_sync_worker_flush_once(
    host::AppHandle const& app, NativeRecordingSyncConfigManager& config)
{
    auto root = NUVRA_TRY_VALUE(store::ensure_storage_root(app));
    return flush_once_in_root(root, config);
}

}
