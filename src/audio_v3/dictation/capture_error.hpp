#pragma once
// Why a dictation capture could not start or ended early. Each member turns into the stable
// code the page receives, as a command error or in an "error" channel message.

#include <string_view>

namespace nuvra::audio_v3::dictation {

enum class CaptureError {
    InvalidCaptureId,      // start: the id is empty or longer than 128 bytes
    LockFailed,            // start, stop: the slot's lock is poisoned
    Busy,                  // start, channel: a capture is registered, or the lease is held
    WorkerFailed,          // start, stop, channel: no thread, no buffers, a failed job or thread
    StartTimeout,          // start: the thread reported nothing in time
    MicrophoneUnavailable, // start, channel: no device or config, or no stream
    InvalidFormat,         // start, channel: 0 Hz, 0 channels, or a format we cannot read
    Cancelled,             // channel: the stream played but the starter had given up
    Lost,                  // channel: audio was dropped, the stream failed, or it went quiet
    DurationExceeded,      // channel: the capture ran past its time limit
    BufferOverflow,        // channel: an emptied buffer could not go back to the pool
    RecipientClosed,       // channel (attempted): the page no longer receives
    IdentityMismatch,      // stop: another capture is registered
};

// "invalid_capture_id", "capture_lock_failed", "capture_busy", …
[[nodiscard]] std::string_view code(CaptureError error);

}
