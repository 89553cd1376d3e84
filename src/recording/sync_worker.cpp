/*
 * Runs sync passes over the recordings folder on one background thread and publishes their outcome
 * in a shared snapshot. The manager starts, stops and collects the thread under the control lock,
 * while the thread writes its progress under the separate state lock. Between passes the thread
 * sleeps on its stop signal, so a stop wakes it at once, but one that comes during a pass is seen
 * only afterwards. In each round the loop looks at the shared configuration, reuses or rebuilds
 * its HTTP client, runs a pass and picks the next wait from the result.
 */
#include "recording/sync_worker.hpp"

#include "recording/store.hpp"
#include "recording/sync_config.hpp"
#include "recording/sync_pass.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace nuvra::recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Snapshot = NativeRecordingSyncWorkerSnapshot;

namespace {

constexpr std::chrono::milliseconds kWorkWait = 2s;
constexpr std::chrono::milliseconds kIdleWait = 5s;
constexpr std::chrono::milliseconds kNotConfiguredWait = 5s;
// Doubled after each failed round up to the maximum, so the waits run 2, 4, 8, 16, 32 and then 60
// seconds.
constexpr std::chrono::milliseconds kInitialBackoff = 2s;
constexpr std::chrono::milliseconds kMaxBackoff = 60s;

auto logger() { return support::log::get("nuvra::recording::sync_worker"); }

std::uint64_t system_now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // cast; it is reported as 0.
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
        cv.notify_all();
    }
    // True when the stop was withdrawn (the thread had not yet acted on it).
    bool withdraw()
    {
        std::scoped_lock lock(mutex);
        // Also returns true when no stop was pending, so for start a true result simply means that
        // the thread carries on.
        if (leaving)
            return false;
        stop = false;
        return true;
    }
    // Waits up to timeout; true when the thread must leave (and is now leaving).
    bool wait_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        // The condition covers a stop made before the wait began as well as false wake-ups. With a
        // timeout of 0 this only reads the flag.
        cv.wait_for(lock, timeout, [&] { return stop; });
        // Set under the lock that withdraw takes, so a stop cannot be withdrawn once it has been
        // seen here. A caller that gets true must therefore end the thread; going on would leave
        // start waiting for it.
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

    // A filled thread comes with both pointers filled, since start sets them under one lock. That
    // is why start can use the signal without a null test.
    struct Control {
        std::optional<std::thread> thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<StopSignal> signal;
    };

    SyncWorkerEnvironment env;
    std::shared_ptr<support::Guarded<Snapshot>> state;
    support::Guarded<Control> control;
    // Set only by the destructor and handed to the pass, which can end early on it. An ordinary
    // stop leaves it alone and lets the current pass finish.
    std::atomic<bool> closing { false };

    static void cleanup_finished_worker(Control& c)
    {
        // Joins only after the thread has raised its finished flag, its last action, so callers
        // holding the control lock are not held up by a running pass.
        if (c.thread && c.finished && c.finished->load()) {
            if (c.thread->joinable())
                c.thread->join();
            c.thread.reset();
            c.signal.reset();
            c.finished.reset();
        }
    }
};

namespace {

using Env = SyncWorkerEnvironment;
using SharedState = std::shared_ptr<support::Guarded<Snapshot>>;

// Records a failed round but leaves last_result as it was. The retry time is now plus the nominal
// wait: at 1000000 ms with a 4 s wait it shows 1004000.
void update_failure(support::Guarded<Snapshot>& state, Env const& env, std::string text, std::chrono::milliseconds retry)
{
    auto now = env.now_epoch_ms();
    auto updated = state.with([&](Snapshot& s) {
        s.last_run_epoch_ms = now;
        s.last_error = std::move(text);
        s.next_retry_epoch_ms = now + static_cast<std::uint64_t>(retry.count());
    });
    // A poisoned state lock costs only the report; the worker goes on.
    if (!updated)
        logger()->warn("native recording sync worker state lock is poisoned; failure not recorded");
}

bool wait(StopSignal& signal, Env const& env, std::chrono::milliseconds nominal)
{
    return signal.wait_for(env.wait_length ? env.wait_length(nominal) : nominal);
}

// Keeps one client across rounds for as long as the slot holds the same active lease. It never
// takes the control lock, which is what lets start join this thread while holding it.
void run_worker_loop(fs::path const& root, NativeRecordingSyncConfigManager& config, StopSignal& signal, support::Guarded<Snapshot>& state, Env const& env,
    std::atomic<bool> const& closing)
{
    std::chrono::milliseconds backoff = kInitialBackoff;
    std::optional<NativeRecordingHttpClient> cached;
    // Records and waits with the current backoff and doubles it only afterwards, so the first
    // failure waits 2 s and the second 4 s. Returns true when the thread must leave.
    auto fail = [&](std::string text) {
        update_failure(state, env, std::move(text), backoff);
        bool leave = wait(signal, env, backoff);
        backoff = std::min(backoff * 2, kMaxBackoff);
        return leave;
    };
    for (;;) {
        // Catches a stop that came before the first round, so the thread ends without doing a
        // pass.
        if (wait(signal, env, 0ms))
            break;
        enum class Held { Poisoned, None, Same, Other };
        std::optional<SyncConfig> copy;
        // The slot is locked only to compare leases and copy the configuration. Client creation
        // and the pass run outside it, so other users of the slot do not wait for the network.
        auto held = config.with_slot([&](std::optional<SyncConfig>& slot) {
            // A lease that is no longer active is treated like an empty slot.
            if (!slot || !slot->lease.is_active())
                return Held::None;
            if (cached && cached->config().lease.same_lease(slot->lease))
                return Held::Same;
            copy = slot;
            return Held::Other;
        });
        if (!held) {
            if (fail(held.error()))
                break;
            continue;
        }
        // Having no configuration is not treated as a growing failure: the wait stays at 5 s and
        // the backoff is left unchanged. The client is dropped so that the old lease is not used
        // again.
        if (*held == Held::None) {
            cached.reset();
            update_failure(state, env, sync_not_configured_text, kNotConfiguredWait);
            if (wait(signal, env, kNotConfiguredWait))
                break;
            continue;
        }
        if (*held == Held::Other) {
            // Dropped before the new client is made. If creation fails, the next round finds no
            // cached client and tries again.
            cached.reset();
            auto made = NativeRecordingHttpClient::create(std::move(*copy), env.client_options);
            if (!made) {
                if (fail(made.error()))
                    break;
                continue;
            }
            // The lease can end between the look at the slot and this point; that is handled like
            // a missing configuration.
            if (!made->lease_active()) {
                update_failure(state, env, sync_not_configured_text, kNotConfiguredWait);
                if (wait(signal, env, kNotConfiguredWait))
                    break;
                continue;
            }
            cached.emplace(std::move(*made));
        }
        auto summary = env.pass(root, *cached, closing);
        if (!summary) {
            logger()->warn("native recording sync pass failed: {}", summary.error());
            if (fail(summary.error()))
                break;
            continue;
        }
        auto now = env.now_epoch_ms();
        std::chrono::milliseconds next;
        // A pass can succeed as a whole and still leave errors worth retrying. Its summary is then
        // published, but the wait follows the backoff as for a failure.
        bool retry = summary->retryable_error_count > 0;
        if (retry)
            next = backoff;
        else
            next = summary->did_work() ? kWorkWait : kIdleWait;
        (void)state.with([&](Snapshot& s) {
            s.last_run_epoch_ms = now;
            s.last_result = *summary;
            if (retry) {
                s.last_error = sync_retryable_pending_text;
                s.next_retry_epoch_ms = now + static_cast<std::uint64_t>(backoff.count());
            } else {
                s.last_error.reset();
                s.next_retry_epoch_ms.reset();
            }
        });
        // Done after the snapshot and the next wait have taken the old value: with a backoff of 8
        // s this round waits 8 s and the next failure 16 s. A pass without retryable errors
        // returns it to 2 s.
        if (retry)
            backoff = std::min(backoff * 2, kMaxBackoff);
        else
            backoff = kInitialBackoff;
        if (wait(signal, env, next))
            break;
    }
    // stop_requested and last_error are left as they are, so a snapshot taken after the end still
    // shows that a stop was asked for and what went wrong last.
    auto now = env.now_epoch_ms();
    (void)state.with([&](Snapshot& s) {
        s.active = false;
        s.last_stopped_epoch_ms = now;
        s.next_retry_epoch_ms.reset();
    });
}

std::expected<Snapshot, std::string> copy_state(support::Guarded<Snapshot>& state)
{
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
    // The thread is moved out under the lock and joined after it is released. Moving from an
    // optional leaves it filled with an empty thread, hence the reset.
    std::optional<std::thread> thread;
    (void)m_impl->control.with([&](Impl::Control& c) {
        if (c.signal)
            c.signal->request();
        thread = std::move(c.thread);
        c.thread.reset();
    });
    if (thread && thread->joinable())
        thread->join();
}

void NativeRecordingSyncWorkerManager::poison_state() { m_impl->state->poison(); }
void NativeRecordingSyncWorkerManager::poison_control() { m_impl->control.poison(); }

std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::start(fs::path const& root, NativeRecordingSyncConfigManager& config)
{
    enum class Outcome { Running, Started };
    std::string spawn_error;
    // Two levels of failure: the outer result fails when the control lock is poisoned, the inner
    // optional is empty when the thread could not be created.
    auto started = m_impl->control.with([&](Impl::Control& c) -> std::optional<Outcome> {
        Impl::cleanup_finished_worker(c);
        if (c.thread) {
            // Still running: a stop it has not acted on yet is withdrawn, so it runs on.
            if (c.signal->withdraw())
                return Outcome::Running;
            // Already leaving its loop: let it end (it only records its end), then start anew.
            if (c.thread->joinable())
                c.thread->join();
            c.thread.reset();
        }
        // Each thread gets its own signal, because leaving is never cleared and an old signal
        // would refuse every later withdrawal.
        auto signal = std::make_shared<StopSignal>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            // The folder path is copied, but config is held by reference and must outlive the
            // thread. The raw impl pointer relies on the destructor joining the thread first.
            std::thread thread([root, &config, signal, finished, state = m_impl->state, impl = m_impl.get()] {
                // Linux refuses names longer than 15 characters outright, so the name is cut
                // instead of being lost.
                pthread_setname_np(pthread_self(), std::string(sync_worker_thread_name).substr(0, 15).c_str());
                run_worker_loop(root, config, *signal, *state, impl->env, impl->closing);
                finished->store(true);
            });
            c.thread = std::move(thread);
        } catch (std::system_error const& e) {
            // c.thread is still empty here, so a later start can try again.
            spawn_error = e.what();
            return std::nullopt;
        }
        c.signal = signal;
        c.finished = finished;
        return Outcome::Started;
    });
    if (!started)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    if (!*started)
        return std::unexpected(fmt::format("Native recording sync worker start failed: {}", spawn_error));
    auto now = m_impl->env.now_epoch_ms();
    auto updated = m_impl->state->with([&](Snapshot& s) {
        // Only a new thread resets the times and the last error. A worker that was kept running
        // loses just its stop request and keeps its history.
        if (**started == Outcome::Started) {
            s.active = true;
            s.stop_requested = false;
            s.last_started_epoch_ms = now;
            s.last_stopped_epoch_ms.reset();
            s.next_retry_epoch_ms.reset();
            s.last_error.reset();
        } else {
            s.stop_requested = false;
        }
        return s;
    });
    if (!updated)
        return std::unexpected(std::string(sync_worker_state_poisoned_text));
    return *updated;
}

// Does not wait for the thread. The returned snapshot is copied before the signal is sent, so a
// running worker is normally still shown as active, with stop_requested set.
std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::stop()
{
    // The state first, so a worker that ends at once still reports the stop it was asked.
    auto updated = m_impl->state->with([](Snapshot& s) {
        if (s.active)
            s.stop_requested = true;
        return s;
    });
    auto sent = m_impl->control.with([](Impl::Control& c) {
        if (c.signal)
            c.signal->request();
        Impl::cleanup_finished_worker(c);
    });
    // Checked only after both steps were tried, so a poisoned state lock does not keep the stop
    // from reaching the thread.
    if (!sent)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    if (!updated)
        return std::unexpected(std::string(sync_worker_state_poisoned_text));
    return *updated;
}

std::expected<Snapshot, std::string> NativeRecordingSyncWorkerManager::snapshot()
{
    auto cleaned = m_impl->control.with([](Impl::Control& c) { Impl::cleanup_finished_worker(c); });
    if (!cleaned)
        return std::unexpected(std::string(sync_worker_control_poisoned_text));
    return copy_state(*m_impl->state);
}

std::expected<Snapshot, std::string> recording_native_sync_worker_start(
    host::AppHandle const& app, NativeRecordingSyncWorkerManager& worker, NativeRecordingSyncConfigManager& config)
{
    auto root = store::ensure_storage_root(app);
    if (!root)
        return std::unexpected(root.error());
    return worker.start(*root, config);
}

std::expected<Snapshot, std::string> recording_native_sync_worker_stop(NativeRecordingSyncWorkerManager& worker) { return worker.stop(); }

std::expected<Snapshot, std::string> recording_native_sync_worker_status(NativeRecordingSyncWorkerManager& worker) { return worker.snapshot(); }

// Takes no worker manager, so the summary goes to the caller and the worker's snapshot is not
// updated.
std::expected<NativeRecordingSyncRunSummary, std::string> recording_native_sync_worker_flush_once(
    host::AppHandle const& app, NativeRecordingSyncConfigManager& config)
{
    auto root = store::ensure_storage_root(app);
    if (!root)
        return std::unexpected(root.error());
    return flush_once_in_root(*root, config);
}

}
