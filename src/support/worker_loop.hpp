#pragma once
// The loop both upload workers run on their own thread (the thread: worker_thread.hpp).
//
// A cycle: leave if a stop was asked; under the configuration slot's lock decide whether
// there is an active configuration and whether the cached client still serves its lease
// (the client is built outside the lock); run one pass; record the outcome in the
// snapshot; wait. The waits: 2 s after a pass that did work, 5 s after an idle one or
// without a configuration, and a back-off doubling from 2 s to 60 s while passes fail or
// leave retryable errors. Every wait ends early on a stop.
//
// The two workers differ on purpose in a few rules, named in LoopRules; everything a path
// brings of its own (its client, pass, waits, stop signal, clock) comes through the Path
// argument of run_worker_loop:
//
//   struct Path {
//       using Config = ...; using Client = ...; using Summary = ...;
//       LoopRules const& rules() const;
//       std::uint64_t now_epoch_ms() const;
//       bool stop_requested();                             // checked before each cycle
//       bool wait(std::chrono::milliseconds, Client*);     // true: leave (a stop arrived)
//       auto with_slot(Fn) -> std::expected<R, std::string>; // fn(std::optional<Config>&)
//       std::expected<Client, std::string> make_client(Config);
//       std::expected<Summary, std::string> pass(Client&);
//       std::uint64_t held_back(Summary const&) const;     // retryable errors that held back only their own recording
//   };
//
// Only the two worker sources include this header.

#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/worker_snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace nuvra::support::worker {

using std::chrono::milliseconds;

inline constexpr milliseconds kWorkWait { 2'000 };
inline constexpr milliseconds kIdleWait { 5'000 };
inline constexpr milliseconds kInitialBackoff { 2'000 };
inline constexpr milliseconds kMaxBackoff { 60'000 };

// Without an active configuration: either the snapshot shows no retry time and the
// back-off starts over, or it shows the retry in 5 s and the back-off is left as it was.
enum class NotConfigured { ClearRetryResetBackoff,
    ShowRetryKeepBackoff };
// A poisoned configuration lock or a client that cannot be built: a fixed 5 s, or the
// back-off (which then doubles).
enum class SetupFailure { IdleWait,
    Backoff };
// When the thread ends: the snapshot's stop_requested is cleared, or kept as the record of
// the stop that ended it.
enum class OnExit { ClearStopRequest,
    KeepStopRequest };

struct LoopRules {
    char const* logger_name;
    char const* not_configured_text;
    char const* retryable_pending_text;
    char const* pass_failed_log; // "{pass_failed_log}: {error}"
    NotConfigured not_configured;
    SetupFailure setup_failure;
    OnExit on_exit;
};

// now + delay, saturating.
[[nodiscard]] inline std::uint64_t plus(std::uint64_t now, milliseconds delay)
{
    auto const add = static_cast<std::uint64_t>(std::max<milliseconds::rep>(delay.count(), 0));
    return now > UINT64_MAX - add ? UINT64_MAX : now + add;
}

[[nodiscard]] inline milliseconds doubled(milliseconds backoff) { return std::min(backoff * 2, kMaxBackoff); }

// Under the state lock: last_run = now, last_error = text, next_retry = now + delay. A
// poisoned lock drops the text.
template<typename Summary>
void record_failure(Guarded<WorkerSnapshot<Summary>>& state, std::uint64_t now, std::string text, milliseconds delay)
{
    (void)state.with([&](WorkerSnapshot<Summary>& s) {
        s.last_run_epoch_ms = now;
        s.last_error = std::move(text);
        s.next_retry_epoch_ms = plus(now, delay);
    });
}

template<typename Path>
void run_worker_loop(Path& path, Guarded<WorkerSnapshot<typename Path::Summary>>& state)
{
    using Config = typename Path::Config;
    using Client = typename Path::Client;
    using Snapshot = WorkerSnapshot<typename Path::Summary>;
    LoopRules const& rules = path.rules();
    std::optional<Client> client;
    milliseconds backoff = kInitialBackoff;

    auto setup_failed = [&](std::string text) {
        client.reset();
        bool const backs_off = rules.setup_failure == SetupFailure::Backoff;
        milliseconds const delay = backs_off ? backoff : kIdleWait;
        record_failure(state, path.now_epoch_ms(), std::move(text), delay);
        bool const leave = path.wait(delay, nullptr);
        if (backs_off)
            backoff = doubled(backoff);
        return leave;
    };
    auto not_configured = [&] {
        client.reset();
        bool const clears = rules.not_configured == NotConfigured::ClearRetryResetBackoff;
        std::uint64_t const now = path.now_epoch_ms();
        (void)state.with([&](Snapshot& s) {
            s.last_run_epoch_ms = now;
            s.last_error = rules.not_configured_text;
            if (clears)
                s.next_retry_epoch_ms.reset();
            else
                s.next_retry_epoch_ms = plus(now, kIdleWait);
        });
        bool const leave = path.wait(kIdleWait, nullptr);
        if (clears)
            backoff = kInitialBackoff;
        return leave;
    };

    while (!path.stop_requested()) {
        // Under the slot's lock only decide and copy; the client is built outside it.
        enum class Slot { NotConfigured,
            Reuse,
            Build };
        std::optional<Config> fresh;
        auto slot = path.with_slot([&](std::optional<Config>& installed) {
            if (!installed || !installed->lease.is_active())
                return Slot::NotConfigured;
            if (client && client->config().lease.same_lease(installed->lease))
                return Slot::Reuse;
            fresh = *installed;
            return Slot::Build;
        });
        if (!slot) {
            if (setup_failed(slot.error()))
                break;
            continue;
        }
        if (*slot == Slot::NotConfigured) {
            if (not_configured())
                break;
            continue;
        }
        if (*slot == Slot::Build) {
            client.reset();
            auto built = path.make_client(std::move(*fresh));
            if (!built) {
                if (setup_failed(std::move(built.error())))
                    break;
                continue;
            }
            client.emplace(std::move(*built));
            if (!client->config().lease.is_active()) {
                if (not_configured())
                    break;
                continue;
            }
        }

        auto outcome = path.pass(*client);
        milliseconds wait;
        if (!outcome) {
            log::get(rules.logger_name)->warn("{}: {}", rules.pass_failed_log, outcome.error());
            record_failure(state, path.now_epoch_ms(), outcome.error(), backoff);
            wait = backoff;
            backoff = doubled(backoff);
        } else {
            std::uint64_t const now = path.now_epoch_ms();
            bool const retry = outcome->retryable_error_count > 0;
            // Errors that held back only their own recording do not slow the others.
            bool const back_off = outcome->retryable_error_count > path.held_back(*outcome);
            milliseconds const settled = outcome->did_work() ? kWorkWait : kIdleWait;
            (void)state.with([&](Snapshot& s) {
                s.last_run_epoch_ms = now;
                s.last_result = *outcome;
                if (retry) {
                    s.last_error = rules.retryable_pending_text;
                    s.next_retry_epoch_ms = plus(now, back_off ? backoff : settled);
                } else {
                    s.last_error.reset();
                    s.next_retry_epoch_ms.reset();
                }
            });
            if (back_off) {
                wait = backoff;
                backoff = doubled(backoff);
            } else {
                wait = settled;
                backoff = kInitialBackoff;
            }
        }
        if (path.wait(wait, client ? &*client : nullptr))
            break;
    }

    std::uint64_t const now = path.now_epoch_ms();
    (void)state.with([&](Snapshot& s) {
        s.active = false;
        if (rules.on_exit == OnExit::ClearStopRequest)
            s.stop_requested = false;
        s.last_stopped_epoch_ms = now;
        s.next_retry_epoch_ms.reset();
    });
}

// A freshly started thread's snapshot: active, no stop asked, started now, no end, retry
// time or error.
template<typename Summary>
void record_started(WorkerSnapshot<Summary>& s, std::uint64_t now)
{
    s.active = true;
    s.stop_requested = false;
    s.last_started_epoch_ms = now;
    s.last_stopped_epoch_ms.reset();
    s.next_retry_epoch_ms.reset();
    s.last_error.reset();
}

}
