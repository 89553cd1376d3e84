/*
 * Runs delivery passes on a background thread and lets other threads start it, stop it and read
 * its state. The manager speaks to the loop through StopChannel, a counter of stop messages that
 * the loop polls or waits on by way of DeliveryPath. Between passes the wait is sliced so that
 * live recordings still get their heartbeats. Progress is kept in a guarded WorkerState shared by
 * loop and manager, and callers receive copies of it. At exit the worker is joined first, then one
 * last pass runs on a detached thread, which the caller waits for only until its deadline.
 */
#include "audio_v3/recording/delivery/worker.hpp"

#include "audio_v3/recording/storage.hpp"
#include "support/log.hpp"
#include "support/try.hpp"
#include "support/worker_loop.hpp"

#include <malloc.h>
#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <system_error>

namespace nuvra::audio_v3::recording::delivery {

namespace {

using std::chrono::milliseconds;
using support::json::Json;

namespace worker = support::worker;

constexpr worker::LoopRules kLoopRules {
    .logger_name = "nuvra::audio_v3::recording::delivery::worker",
    .not_configured_text = not_configured_text,
    .retryable_pending_text = retryable_pending_text,
    .pass_failed_log = "audio_v3 delivery worker: pass failed",
    .not_configured = worker::NotConfigured::ClearRetryResetBackoff,
    .setup_failure = worker::SetupFailure::IdleWait,
    .on_exit = worker::OnExit::ClearStopRequest,
};

}

// Messages are counted, so one sent before the loop starts waiting is not lost. The mutex is
// released before the notify, so a woken receiver does not block on it at once.
void StopChannel::send()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending += 1;
    }
    m_cv.notify_all();
}

// Takes one message without waiting. Taking it sets m_taken, and from then on withdraw refuses:
// the receiver may already be acting on the stop.
bool StopChannel::try_receive()
{
    std::lock_guard lock(m_mutex);
    if (m_pending == 0)
        return false;
    m_pending -= 1;
    m_taken = true;
    return true;
}

bool StopChannel::receive_for(milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping and after each wakeup, so a pending message returns
    // at once and a spurious wakeup does not count as a stop. False means the timeout passed with
    // nothing pending.
    if (!m_cv.wait_for(lock, timeout, [&] { return m_pending > 0; }))
        return false;
    m_pending -= 1;
    m_taken = true;
    return true;
}

// Takes back every unread stop in one step, under the mutex the receivers use, so a message is
// either received or withdrawn, not both. With nothing pending it still succeeds, which is how a
// start on a running worker becomes a no-op.
bool StopChannel::withdraw()
{
    std::lock_guard lock(m_mutex);
    if (m_taken)
        return false;
    m_pending = 0;
    return true;
}

WorkerEnvironment WorkerEnvironment::system()
{
    return {
        [] { return recording::now_epoch_ms(); },
        [](StopChannel& stop, milliseconds delay) { return stop.receive_for(delay); },
        [](std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory) {
            auto summary = sync_once(root, client, disavowal, memory);
            // A drained backlog leaves what it read free in this thread's arena, which the
            // allocator keeps for the thread: given back to the system instead.
            if (summary && summary->deleted_recording_count > 0)
                ::malloc_trim(0);
            return summary;
        },
        [](std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory) {
            return send_due_heartbeats(root, client, disavowal, memory);
        },
        [] { return std::chrono::steady_clock::now(); },
        ClientOptions {},
    };
}

namespace {

// Waits `total` for a stop message; a live recording whose heartbeat falls due meanwhile
// gets it, and the wait goes on to its end. True when a stop message arrived. The wait is
// cut into slices of at least kMinSlice, so a heartbeat that keeps failing cannot spin it.
bool wait_keeping_heartbeats(std::filesystem::path const& root, HttpClient* client, ServerDisavowal& disavowal, PassMemory& memory,
    StopChannel& stop, WorkerEnvironment const& env, milliseconds total)
{
    constexpr milliseconds kMinSlice { 1'000 };
    // Without a client there is nobody to send a heartbeat to, and without both hooks none can be
    // timed, so the whole delay becomes one plain wait.
    if (!client || !env.tend || !env.steady_now)
        return env.wait(stop, total);
    auto at = env.steady_now();
    auto const end = at + total;
    while (at < end) {
        auto until = end;
        // With a total of 5,000 ms and a heartbeat due at 2,000 ms, the first slice ends at 2,000.
        // If it is still due at 2,000 after the attempt, the next slice ends at 3,000 or later. A
        // slice is shorter than kMinSlice only where the end of the wait cuts it.
        if (auto due = memory.next_heartbeat_due(); due && *due < end)
            until = std::min(std::max(*due, at + kMinSlice), end);
        // Rounded up because the steady clock is finer than a millisecond: rounding down could end
        // the slice just before the heartbeat is due.
        if (env.wait(stop, std::chrono::ceil<milliseconds>(until - at)))
            return true;
        // Advances to the planned end of the slice, not to a fresh clock reading, so the loop also
        // ends when an injected wait returns early.
        at = until;
        // With the lease withdrawn the wait runs on without heartbeats. One due right at the end
        // of the wait is not sent here.
        if (at < end && client->config().lease.is_active()) {
            (void)env.tend(root, *client, disavowal, memory);
            // Time spent on the heartbeat requests counts towards the total, so slow requests do
            // not lengthen the wait. The maximum keeps the position from moving backwards.
            at = std::max(at, env.steady_now());
        }
    }
    return false;
}

}

void update_worker_failure(support::Guarded<WorkerState>& state, WorkerEnvironment const& env, std::string text, milliseconds delay)
{
    worker::record_failure(state, env.now_epoch_ms(), std::move(text), delay);
}

namespace {

// This path's parts of the shared loop: stop messages, waits that keep live heartbeats,
// the pass with its memory between passes.
struct DeliveryPath {
    using Config = recording_shared::Config;
    using Client = HttpClient;
    using Summary = DeliveryRunSummary;

    std::filesystem::path const& root;
    recording_shared::ConfigManager& config;
    StopChannel& stop;
    ServerDisavowal& disavowal;
    WorkerEnvironment const& env;
    // Lives as long as one run of the loop: a restarted worker begins with no heartbeat times and
    // no held-back recordings.
    PassMemory memory {};

    worker::LoopRules const& rules() const { return kLoopRules; }
    std::uint64_t now_epoch_ms() const { return env.now_epoch_ms(); }
    bool stop_requested() { return stop.try_receive(); }
    bool wait(milliseconds delay, HttpClient* client) { return wait_keeping_heartbeats(root, client, disavowal, memory, stop, env, delay); }
    template<typename Fn>
    auto with_slot(Fn&& fn) { return config.with_slot(std::forward<Fn>(fn)); }
    std::expected<HttpClient, std::string> make_client(recording_shared::Config fresh) const { return HttpClient::create(std::move(fresh), env.client_options); }
    std::expected<DeliveryRunSummary, std::string> pass(HttpClient& client) { return env.pass(root, client, disavowal, memory); }
    // Reports how many of the retryable errors concern a single recording, so the shared loop can
    // tell them from errors that should slow the whole worker.
    std::uint64_t held_back(DeliveryRunSummary const& summary) const { return summary.held_back_error_count; }
};

}

void run_worker_loop(std::filesystem::path const& root, recording_shared::ConfigManager& config, StopChannel& stop, support::Guarded<WorkerState>& state,
    ServerDisavowal& disavowal, WorkerEnvironment const& env)
{
    DeliveryPath path { root, config, stop, disavowal, env };
    worker::run_worker_loop(path, state);
}

DeliveryWorkerManager::DeliveryWorkerManager()
    : DeliveryWorkerManager(WorkerEnvironment::system())
{
}

DeliveryWorkerManager::DeliveryWorkerManager(WorkerEnvironment env)
    : m_env(std::move(env))
    , m_state(std::make_shared<support::Guarded<WorkerState>>())
{
}

DeliveryWorkerManager::~DeliveryWorkerManager()
{
    // The thread holds a pointer to m_env, so it has to be joined before the members are
    // destroyed.
    shut_down();
}

// Poisoning is ignored because the thread must be stopped even after a failure under the control
// lock. The stop is sent before the join, which would otherwise wait on a loop nobody told to end.
// The join happens outside the lock, so a long pass does not block other users of the control.
void DeliveryWorkerManager::shut_down()
{
    std::optional<std::thread> thread;
    m_control.with_ignoring_poison([&](Control& control) {
        if (control.signal)
            control.signal->send();
        thread = control.take();
    });
    if (thread && thread->joinable())
        thread->join();
}

std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::start(
    std::filesystem::path const& root, recording_shared::ConfigManager& config, ServerDisavowal& disavowal)
{
    std::optional<std::string> failure;
    bool withdrawn = false;
    auto started = m_control.with([&](Control& control) {
        control.reap_if_finished();
        if (control.thread) {
            // A stop it has not read yet is taken back, so the thread runs on; one it has
            // read means it is on its way out: let it end, then start anew. Either way the
            // answer's "active" stays true.
            if (control.signal->withdraw()) {
                withdrawn = true;
                return false;
            }
            // Waits for the old loop to end before a new one is spawned, so two loops do not work
            // on the same recordings. The control lock is held meanwhile, but the loop is not
            // handed m_control and so cannot be waiting for it.
            control.join();
        }
        auto spawned = control.spawn(worker_thread_name, kLoopRules.logger_name,
            [root, &config, &disavowal, state = m_state, env = &m_env](StopChannel& channel) {
                run_worker_loop(root, config, channel, *state, disavowal, *env);
            });
        if (!spawned) {
            failure = fmt::format("Native delivery worker start failed: {}", spawned.error());
            return false;
        }
        return true;
    });
    if (!started)
        return std::unexpected(std::string(worker_control_poisoned_text));
    if (failure)
        return std::unexpected(*failure);
    // A new thread gets a fresh start record. A worker that was kept only has its stop mark
    // cleared, so the rest of its state survives the repeated start.
    if (*started || withdrawn) {
        std::uint64_t now = m_env.now_epoch_ms();
        auto set = m_state->with([&](WorkerState& s) {
            if (*started)
                worker::record_started(s, now);
            else
                s.stop_requested = false;
        });
        if (!set)
            return std::unexpected(std::string(worker_state_poisoned_text));
    }
    return snapshot();
}

// Only asks for the stop and does not wait for it, so the returned snapshot can still show the
// worker as active. Repeated calls add further messages, and a later start withdraws them together
// if none has been read.
std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::stop()
{
    auto sent = m_control.with([&](Control& control) {
        if (control.signal)
            control.signal->send();
        control.reap_if_finished();
    });
    if (!sent)
        return std::unexpected(std::string(worker_control_poisoned_text));
    auto marked = m_state->with([](WorkerState& s) {
        // An idle worker is not marked, since no loop would be there to clear the mark.
        if (s.active)
            s.stop_requested = true;
    });
    if (!marked)
        return std::unexpected(std::string(worker_state_poisoned_text));
    return snapshot();
}

std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::snapshot()
{
    // A thread that has ended by itself is reaped before the state is copied.
    if (!m_control.with([](Control& control) { control.reap_if_finished(); }))
        return std::unexpected(std::string(worker_control_poisoned_text));
    auto copy = m_state->with([](WorkerState& s) { return s; });
    if (!copy)
        return std::unexpected(std::string(worker_state_poisoned_text));
    return *copy;
}

// True means the last pass ended before the deadline, not that it succeeded: a client or pass
// error is logged and still counts as done. False means no configuration, no thread or no time
// left.
bool DeliveryWorkerManager::deliver_before_exit(std::filesystem::path const& root, recording_shared::ConfigManager& config, ServerDisavowal& disavowal,
    std::chrono::steady_clock::time_point deadline)
{
    auto log = support::log::get("nuvra::audio_v3::recording::delivery::worker");
    auto current = config.current();
    if (!current || !*current) {
        log->info("audio_v3 delivery at exit: not configured; the stop is declared at the next start");
        return false;
    }
    // Shared with the detached thread, which may still set it after this function has timed out
    // and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        // Detached: if the deadline passes the process ends with it (managed states are never
        // torn down, so nothing it uses goes away first).
        std::thread([this, root, fresh = std::move(**current), &disavowal, deadline, done]() mutable {
            try {
                // Ends the regular worker first, so its pass and this one do not overlap. The join
                // uses up part of the deadline, which is why the remaining time is measured after
                // it.
                shut_down();
                ClientOptions options = m_env.client_options;
                auto const left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
                // With 4 s left and a 30 s timeout the client gets 4 s; with the deadline already
                // 200 ms past it gets 1 ms, not a negative timeout.
                options.timeout = std::clamp(left, milliseconds(1), options.timeout);
                auto client = HttpClient::create(std::move(fresh), options);
                // Starts empty, so recordings the worker was holding back are not held back by
                // that memory here.
                PassMemory memory;
                if (!client) {
                    support::log::get("nuvra::audio_v3::recording::delivery::worker")->warn("audio_v3 delivery at exit: {}", client.error());
                } else if (auto summary = m_env.pass(root, *client, disavowal, memory); !summary) {
                    support::log::get("nuvra::audio_v3::recording::delivery::worker")->warn("audio_v3 delivery at exit: {}", summary.error());
                } else {
                    support::log::get("nuvra::audio_v3::recording::delivery::worker")
                        ->info("audio_v3 delivery at exit: {} stop(s) declared, {} segment(s) sent", summary->declared_stop_count, summary->uploaded_segment_count);
                }
            } catch (...) {
            }
            done->set_value();
        }).detach();
    } catch (std::system_error const& error) {
        log->warn("audio_v3 delivery at exit: no thread: {}", error.what());
        return false;
    }
    if (finished.wait_until(deadline) == std::future_status::ready)
        return true;
    log->warn("audio_v3 delivery at exit: not done in time; the rest is delivered at the next start");
    return false;
}

std::expected<DeliveryWorkerSnapshot, std::string> worker_start(
    host::AppHandle const& app, DeliveryWorkerManager& worker, recording_shared::ConfigManager& config, ServerDisavowal& disavowal)
{
    auto root = NUVRA_TRY_VALUE(storage_root(app));
    return worker.start(root, config, disavowal);
}

std::expected<DeliveryWorkerSnapshot, std::string> worker_stop(DeliveryWorkerManager& worker) { return worker.stop(); }

std::expected<DeliveryWorkerSnapshot, std::string> worker_status(DeliveryWorkerManager& worker) { return worker.snapshot(); }

}
