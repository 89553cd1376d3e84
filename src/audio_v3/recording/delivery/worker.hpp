#pragma once
// The delivery worker: one background thread per process ("audio-v3-delivery-worker")
// running delivery passes while a configuration is installed. Between passes it waits 2 s
// after a pass that did work, 5 s after an idle pass or without configuration, and a delay
// doubling from 2 s to 60 s while passes fail or leave retryable errors. Only a stop
// message ends it; every wait ends early on one.
//
// A wait never holds back a live recording's heartbeat: when one falls due during a wait
// the worker sends it and waits on. Errors the service gave one recording's own request
// hold back that recording (PassMemory::backoffs), not the worker.
//
// The loop is the one both upload workers run (support/worker_loop.hpp) with this path's
// rules: without a configuration the retry time is cleared and the back-off starts over;
// a poisoned configuration lock or a client that cannot be built waits a fixed 5 s; the
// thread's end clears stop_requested.
//
// DeliveryWorkerManager is managed state with two parts locked separately and never
// together: the state (shared with the thread) and the control (the thread's handle and
// the sending end of its stop channel, used by the commands only).

#include "audio_v3/recording/delivery/config.hpp"
#include "audio_v3/recording/delivery/http.hpp"
#include "audio_v3/recording/delivery/pass.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "host/app_handle.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/worker_snapshot.hpp"
#include "support/worker_thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nuvra::audio_v3::recording::delivery {

inline constexpr char const* worker_state_poisoned_text = "Native delivery worker state lock is poisoned.";
inline constexpr char const* worker_control_poisoned_text = "Native delivery worker control lock is poisoned.";
inline constexpr char const* not_configured_text = "Native delivery is not configured.";
inline constexpr char const* retryable_pending_text = "Native delivery has retryable pending errors.";
inline constexpr char const* worker_thread_name = "audio-v3-delivery-worker";

using WorkerState = support::WorkerSnapshot<DeliveryRunSummary>;

// The three commands' result: every field of WorkerState.
using DeliveryWorkerSnapshot = WorkerState;

// An unbounded channel of empty messages. Senders are the commands; the thread receives.
class StopChannel {
public:
    void send();
    // Takes one message if one is waiting.
    [[nodiscard]] bool try_receive();
    // Waits up to timeout for a message; true when one was taken.
    [[nodiscard]] bool receive_for(std::chrono::milliseconds timeout);
    // Takes back the messages the thread has not read. False once the thread has taken one:
    // it is then leaving its loop and a start must wait for it to end.
    [[nodiscard]] bool withdraw();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_pending { 0 };
    bool m_taken { false };
};

// What the thread's loop uses of the world; tests replace parts to run it with an injected
// clock, scripted passes and recorded waits.
struct WorkerEnvironment {
    // Epoch milliseconds for the snapshot's times.
    std::function<std::uint64_t()> now_epoch_ms;
    // The wait between cycles: true when a stop message arrived during it.
    std::function<bool(StopChannel&, std::chrono::milliseconds)> wait;
    // One pass.
    std::function<std::expected<DeliveryRunSummary, std::string>(
        std::filesystem::path const&, HttpClient&, ServerDisavowal&, PassMemory&)>
        pass;
    // The heartbeats that fall due while the worker waits between passes.
    std::function<DeliveryRunSummary(std::filesystem::path const&, HttpClient&, ServerDisavowal&, PassMemory&)> tend;
    // The clock those heartbeats are timed by.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    // How clients are built (the transport's settings: the CA file in tests).
    ClientOptions client_options;

    [[nodiscard]] static WorkerEnvironment system();
};

using SharedWorkerState = std::shared_ptr<support::Guarded<WorkerState>>;

// Under the state lock: last_run = now, last_error = text, next_retry = now + delay. A
// poisoned lock drops the text.
void update_worker_failure(support::Guarded<WorkerState>& state, WorkerEnvironment const& env, std::string text, std::chrono::milliseconds delay);

// The thread's body; returns when a stop message is received.
void run_worker_loop(std::filesystem::path const& root, recording_shared::ConfigManager& config, StopChannel& stop, support::Guarded<WorkerState>& state,
    ServerDisavowal& disavowal, WorkerEnvironment const& env);

class DeliveryWorkerManager {
public:
    DeliveryWorkerManager();
    explicit DeliveryWorkerManager(WorkerEnvironment env);
    // Asks a running thread to end and waits for it (at most one request's time-out).
    ~DeliveryWorkerManager();
    DeliveryWorkerManager(DeliveryWorkerManager const&) = delete;
    DeliveryWorkerManager& operator=(DeliveryWorkerManager const&) = delete;

    // Starts the thread unless one runs. The thread keeps references to config and
    // disavowal: both must outlive this manager (managed states do).
    [[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> start(
        std::filesystem::path const& root, recording_shared::ConfigManager& config, ServerDisavowal& disavowal);
    // Sends the stop message; does not wait.
    [[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> stop();
    [[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> snapshot();

    // At exit, once the recorder has stopped: the thread ends (its pass would race this
    // one), then one pass declares the stop and sends what it can, on a thread of its own,
    // each request bounded by the time left. Waits for it until `deadline`; whatever is not
    // sent by then stays on disk for the next start. True when the pass ended in time.
    // Without a configuration nothing is sent.
    bool deliver_before_exit(std::filesystem::path const& root, recording_shared::ConfigManager& config, ServerDisavowal& disavowal,
        std::chrono::steady_clock::time_point deadline);

    // Marks a lock broken (tests).
    void poison_state() { m_state->poison(); }
    void poison_control() { m_control.poison(); }

private:
    // Sends the stop message and waits for the thread to end.
    void shut_down();

    // The thread and the sending end of its stop channel.
    using Control = support::worker::WorkerThread<StopChannel>;

    WorkerEnvironment m_env;
    SharedWorkerState m_state;
    support::Guarded<Control> m_control;
};

// The command bodies.
// audio_v3_delivery_worker_start: the store root from the app's data directory (its error
// text unchanged), then DeliveryWorkerManager::start.
[[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> worker_start(
    host::AppHandle const& app, DeliveryWorkerManager& worker, recording_shared::ConfigManager& config, ServerDisavowal& disavowal);
[[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> worker_stop(DeliveryWorkerManager& worker);
[[nodiscard]] std::expected<DeliveryWorkerSnapshot, std::string> worker_status(DeliveryWorkerManager& worker);

}
