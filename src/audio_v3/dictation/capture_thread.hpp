#pragma once
// The "dictation-capture" thread: claims the capture lease, opens the device, hands each
// callback's mono samples to the page as "pcm" messages, and ends with at most one
// "error" and always one "stopped", the lease released before either is sent.
//
// Threads: the starter (blocking pool) waits on StartHandoff; the capture thread owns the
// stream and the channel; the real-time callback shares only the hand-over (30 s of audio)
// and the lost flag with it (no locks, no allocation there).

#include "audio_v3/dictation/capture_error.hpp"
#include "host/call.hpp"
#include "platform/audio_input.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nuvra::audio_v3::dictation {

// The largest callback the capture takes; a larger one loses the capture.
inline constexpr std::size_t kBufferFrames = 8192;

using SteadyClock = std::chrono::steady_clock;

struct DictationOptions {
    // The audio host for each capture; platform::default_host() unless a test injects one.
    std::function<std::shared_ptr<platform::AudioHost>()> host;
    // How long the starter waits for the thread's first word.
    std::chrono::milliseconds start_wait { 5000 };
    // Longer than this without a buffer counts as a lost capture.
    std::chrono::milliseconds gap_limit { 3000 };
    // The capture ends once its whole elapsed seconds exceed this (from 305 s on).
    std::chrono::seconds duration_limit { 304 };
    // How long the thread waits for audio before it looks at its flags again.
    std::chrono::milliseconds slice { 20 };
    // Time for the gap and the duration limit; steady_clock unless a test injects one.
    std::function<SteadyClock::time_point()> now;
};

// Fills the defaults of any member left empty.
[[nodiscard]] DictationOptions with_defaults(DictationOptions options);

// Flags shared by a registered capture and its thread.
struct CaptureControl {
    std::atomic<bool> stop { false };           // set by finish
    std::atomic<bool> abnormal_end { false };   // the thread body failed unexpectedly
    std::atomic<bool> recipient_gone { false }; // a send on the page's channel failed
};

// The capacity-1 start-result queue, with the one decision that makes a start atomic:
// either the starter takes the thread's answer, or it gave up first and the thread learns so.
class StartHandoff {
public:
    // Thread side: "ok" (none) or an error. False when nobody takes it any more.
    bool offer(std::optional<CaptureError> result);
    // Thread side: the thread ends without having offered anything.
    void close();
    // Starter side: the thread's answer, or StartTimeout after `timeout` or on close.
    [[nodiscard]] std::expected<void, CaptureError> await(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<std::optional<CaptureError>> m_result;
    bool m_abandoned { false };
    bool m_closed { false };
};

struct CaptureJob {
    std::optional<std::string> device_id;
    host::Channel channel;
    std::shared_ptr<CaptureControl> control;
    std::shared_ptr<StartHandoff> handoff;
    DictationOptions options;
};

// The thread body. Never throws; an unexpected failure is recorded in abnormal_end and
// still ends the channel with "error" and "stopped".
void run_capture(CaptureJob job);

}
