/*
 * Maps each capture failure to the fixed text code used in command results, channel messages and
 * log lines.
 */
#include "audio_v3/dictation/capture_error.hpp"

namespace nuvra::audio_v3::dictation {

std::string_view code(CaptureError error)
{
    switch (error) {
    case CaptureError::InvalidCaptureId: return "invalid_capture_id";
    case CaptureError::LockFailed: return "capture_lock_failed";
    case CaptureError::Busy: return "capture_busy";
    case CaptureError::WorkerFailed: return "capture_worker_failed";
    case CaptureError::StartTimeout: return "capture_start_timeout";
    case CaptureError::MicrophoneUnavailable: return "microphone_unavailable";
    case CaptureError::InvalidFormat: return "capture_invalid_format";
    case CaptureError::Cancelled: return "capture_cancelled";
    case CaptureError::Lost: return "capture_lost";
    case CaptureError::DurationExceeded: return "capture_duration_exceeded";
    case CaptureError::BufferOverflow: return "capture_buffer_overflow";
    case CaptureError::RecipientClosed: return "capture_recipient_closed";
    case CaptureError::IdentityMismatch: return "capture_identity_mismatch";
    }
    // Reached only by a value that is none of the named members, such as a cast integer. With no
    // default label above, a compiler can warn when a new member has no case.
    return "capture_worker_failed";
}

}
