#include "audio_v3/recording/delivery/worker.hpp"

#include "audio_v3/recording/storage.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <pthread.h>
#include <system_error>

namespace nuvra::audio_v3::recording::delivery {

namespace {

using std::chrono::milliseconds;
using support::json::Json;

auto logger() { return support::log::get("nuvra::audio_v3::recording::delivery::worker"); }

template<typename T>
Json nullable(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

std::uint64_t plus(std::uint64_t now, milliseconds delay)
{
    auto const add = static_cast<std::uint64_t>(std::max<milliseconds::rep>(delay.count(), 0));
    return now > UINT64_MAX - add ? UINT64_MAX : now + add;
}

milliseconds doubled(milliseconds backoff) { return std::min(backoff * 2, kMaxBackoff); }

void name_this_thread()
{
    // Linux keeps 15 bytes of a thread's name.
    std::string name = std::string(worker_thread_name).substr(0, 15);
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}

Json to_json(DeliveryWorkerSnapshot const& s)
{
    Json out = Json::object();
    out["active"] = s.active;
    out["stop_requested"] = s.stop_requested;
    out["last_started_epoch_ms"] = nullable(s.last_started_epoch_ms);
    out["last_stopped_epoch_ms"] = nullable(s.last_stopped_epoch_ms);
    out["last_run_epoch_ms"] = nullable(s.last_run_epoch_ms);
    out["next_retry_epoch_ms"] = nullable(s.next_retry_epoch_ms);
    out["last_error"] = nullable(s.last_error);
    out["last_result"] = s.last_result ? to_json(*s.last_result) : Json(nullptr);
    return out;
}

void StopChannel::send()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending += 1;
    }
    m_cv.notify_all();
}

bool StopChannel::try_receive()
{
    std::lock_guard lock(m_mutex);
    if (m_pending == 0)
        return false;
    m_pending -= 1;
    return true;
}

bool StopChannel::receive_for(milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [&] { return m_pending > 0; }))
        return false;
    m_pending -= 1;
    return true;
}

WorkerEnvironment WorkerEnvironment::system()
{
    return {
        [] { return recording::now_epoch_ms(); },
        [](StopChannel& stop, milliseconds delay) { return stop.receive_for(delay); },
        [](std::filesystem::path const& root, HttpClient& client, ServerDisavowal& disavowal, PassMemory& memory) {
            return sync_once(root, client, disavowal, memory);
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
    if (!client || !env.tend || !env.steady_now)
        return env.wait(stop, total);
    auto at = env.steady_now();
    auto const end = at + total;
    while (at < end) {
        auto until = end;
        if (auto due = memory.next_heartbeat_due(); due && *due < end)
            until = std::min(std::max(*due, at + kMinSlice), end);
        if (env.wait(stop, std::chrono::ceil<milliseconds>(until - at)))
            return true;
        at = until;
        if (at < end && client->config().lease.is_active()) {
            (void)env.tend(root, *client, disavowal, memory);
            at = std::max(at, env.steady_now());
        }
    }
    return false;
}

}

void update_worker_failure(support::Guarded<WorkerState>& state, WorkerEnvironment const& env, std::string text, milliseconds delay)
{
    std::uint64_t now = env.now_epoch_ms();
    (void)state.with([&](WorkerState& s) {
        s.last_run_epoch_ms = now;
        s.last_error = std::move(text);
        s.next_retry_epoch_ms = plus(now, delay);
    });
}

void run_worker_loop(std::filesystem::path const& root, ConfigManager& config, StopChannel& stop, support::Guarded<WorkerState>& state,
    ServerDisavowal& disavowal, WorkerEnvironment const& env)
{
    PassMemory memory;
    std::optional<HttpClient> client;
    milliseconds backoff = kInitialBackoff;

    auto not_configured = [&] {
        client.reset();
        std::uint64_t now = env.now_epoch_ms();
        (void)state.with([&](WorkerState& s) {
            s.last_run_epoch_ms = now;
            s.last_error = not_configured_text;
            s.next_retry_epoch_ms.reset();
        });
        bool stopped = env.wait(stop, kIdleWait);
        backoff = kInitialBackoff;
        return stopped;
    };

    while (!stop.try_receive()) {
        // Under the slot's lock only decide and copy; the client is built outside it.
        enum class Slot { NotConfigured, Reuse, Build };
        std::optional<Config> fresh;
        auto slot = config.with_slot([&](std::optional<Config>& installed) {
            if (!installed || !installed->lease.is_active())
                return Slot::NotConfigured;
            if (client && client->config().lease.same_lease(installed->lease))
                return Slot::Reuse;
            fresh = *installed;
            return Slot::Build;
        });
        if (!slot) {
            client.reset();
            update_worker_failure(state, env, slot.error(), kIdleWait);
            if (env.wait(stop, kIdleWait))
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
            auto built = HttpClient::create(std::move(*fresh), env.client_options);
            if (!built) {
                update_worker_failure(state, env, built.error(), kIdleWait);
                if (env.wait(stop, kIdleWait))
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

        auto outcome = env.pass(root, *client, disavowal, memory);
        milliseconds wait;
        if (!outcome) {
            logger()->warn("audio_v3 delivery worker: pass failed: {}", outcome.error());
            update_worker_failure(state, env, outcome.error(), backoff);
            wait = backoff;
            backoff = doubled(backoff);
        } else {
            std::uint64_t now = env.now_epoch_ms();
            bool const retry = outcome->retryable_error_count > 0;
            // Errors that held back only their own recording do not slow the others.
            bool const back_off = outcome->retryable_error_count > outcome->held_back_error_count;
            (void)state.with([&](WorkerState& s) {
                s.last_run_epoch_ms = now;
                s.last_result = *outcome;
                if (retry) {
                    s.last_error = retryable_pending_text;
                    s.next_retry_epoch_ms = plus(now, back_off ? backoff : (outcome->did_work() ? kWorkWait : kIdleWait));
                } else {
                    s.last_error.reset();
                    s.next_retry_epoch_ms.reset();
                }
            });
            if (back_off) {
                wait = backoff;
                backoff = doubled(backoff);
            } else {
                wait = outcome->did_work() ? kWorkWait : kIdleWait;
                backoff = kInitialBackoff;
            }
        }
        if (wait_keeping_heartbeats(root, client ? &*client : nullptr, disavowal, memory, stop, env, wait))
            break;
    }

    std::uint64_t now = env.now_epoch_ms();
    (void)state.with([&](WorkerState& s) {
        s.active = false;
        s.stop_requested = false;
        s.last_stopped_epoch_ms = now;
        s.next_retry_epoch_ms.reset();
    });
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
    std::optional<std::thread> thread;
    m_control.with_ignoring_poison([&](Control& control) {
        if (control.sender)
            control.sender->send();
        thread = std::move(control.thread);
        control.thread.reset();
    });
    if (thread && thread->joinable())
        thread->join();
}

void DeliveryWorkerManager::cleanup_finished_worker(Control& control)
{
    if (!control.thread || !control.finished || !control.finished->load(std::memory_order_acquire))
        return;
    if (control.thread->joinable())
        control.thread->join();
    control.thread.reset();
    control.finished.reset();
    control.sender.reset();
}

std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::start(
    std::filesystem::path const& root, ConfigManager& config, ServerDisavowal& disavowal)
{
    std::optional<std::string> failure;
    auto started = m_control.with([&](Control& control) {
        cleanup_finished_worker(control);
        if (control.thread)
            return false;
        auto channel = std::make_shared<StopChannel>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([root, &config, &disavowal, channel, finished, state = m_state, env = &m_env] {
                name_this_thread();
                try {
                    run_worker_loop(root, config, *channel, *state, disavowal, *env);
                } catch (std::exception const& e) {
                    // Nothing in the loop throws by design; a stray exception must not
                    // take the process down with std::terminate.
                    logger()->error("audio_v3 delivery worker ended by an exception: {}", e.what());
                } catch (...) {
                    logger()->error("audio_v3 delivery worker ended by an exception");
                }
                finished->store(true, std::memory_order_release);
            });
            control.thread = std::move(thread);
        } catch (std::system_error const& e) {
            failure = fmt::format("Native delivery worker start failed: {}", e.what());
            return false;
        }
        control.sender = std::move(channel);
        control.finished = std::move(finished);
        return true;
    });
    if (!started)
        return std::unexpected(std::string(worker_control_poisoned_text));
    if (failure)
        return std::unexpected(*failure);
    if (*started) {
        std::uint64_t now = m_env.now_epoch_ms();
        auto set = m_state->with([&](WorkerState& s) {
            s.active = true;
            s.stop_requested = false;
            s.last_started_epoch_ms = now;
            s.last_stopped_epoch_ms.reset();
            s.next_retry_epoch_ms.reset();
            s.last_error.reset();
        });
        if (!set)
            return std::unexpected(std::string(worker_state_poisoned_text));
    }
    return snapshot();
}

std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::stop()
{
    auto sent = m_control.with([&](Control& control) {
        if (control.sender)
            control.sender->send();
        cleanup_finished_worker(control);
    });
    if (!sent)
        return std::unexpected(std::string(worker_control_poisoned_text));
    auto marked = m_state->with([](WorkerState& s) {
        if (s.active)
            s.stop_requested = true;
    });
    if (!marked)
        return std::unexpected(std::string(worker_state_poisoned_text));
    return snapshot();
}

std::expected<DeliveryWorkerSnapshot, std::string> DeliveryWorkerManager::snapshot()
{
    if (!m_control.with([](Control& control) { cleanup_finished_worker(control); }))
        return std::unexpected(std::string(worker_control_poisoned_text));
    auto copy = m_state->with([](WorkerState& s) { return s; });
    if (!copy)
        return std::unexpected(std::string(worker_state_poisoned_text));
    return *copy;
}

std::expected<DeliveryWorkerSnapshot, std::string> worker_start(
    host::AppHandle const& app, DeliveryWorkerManager& worker, ConfigManager& config, ServerDisavowal& disavowal)
{
    auto root = storage_root(app);
    if (!root)
        return std::unexpected(root.error());
    return worker.start(*root, config, disavowal);
}

std::expected<DeliveryWorkerSnapshot, std::string> worker_stop(DeliveryWorkerManager& worker) { return worker.stop(); }

std::expected<DeliveryWorkerSnapshot, std::string> worker_status(DeliveryWorkerManager& worker) { return worker.snapshot(); }

}
