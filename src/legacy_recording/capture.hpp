#pragma once
// Managed state of the legacy recording path: the active legacy capture (none at start)
// behind its lock. Registered once at start-up; its commands receive it injected
// (native_capture.hpp). Kept light: every managed-state user includes it.

#include "support/guarded.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace nuvra::platform {
class AudioHost;
}

namespace nuvra::legacy_recording {

struct ActiveNativeCapture;

// What a capture needs from its surroundings; tests replace each part.
struct NativeCaptureEnvironment {
    // The audio host a start opens its device on (the platform's by default).
    std::function<std::unique_ptr<platform::AudioHost>()> audio_host;
    // The worker's clock, for its heartbeat spacing (the steady clock by default).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Runs on the worker before each buffer (a slow disk, a stall).
    std::function<void()> before_buffer;
    // Frames the hand-over holds; 0: 30 s at the stream's rate.
    std::size_t hand_over_frames { 0 };
};

struct NativeCaptureManager {
    NativeCaptureManager();
    explicit NativeCaptureManager(NativeCaptureEnvironment environment);
    ~NativeCaptureManager();
    NativeCaptureManager(NativeCaptureManager const&) = delete;
    NativeCaptureManager& operator=(NativeCaptureManager const&) = delete;

    NativeCaptureEnvironment environment;
    support::Guarded<std::unique_ptr<ActiveNativeCapture>> active;
};

}
