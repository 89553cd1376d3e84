#pragma once
// The bodies of the dictation commands. Errors are the bare codes the page receives.
//
//   dictation_start {captureId, deviceId?, onPcm}  asynchronous, blocking work: up to 5 s
//   dictation_stop {captureId}                     asynchronous, blocking work: a join
//   dictation_set_active {active}                  synchronous, never blocks
//
// dictation_start and dictation_stop block their caller: run them on the blocking pool, or
// call the _async forms, which do so and turn a failed job into "capture_worker_failed".

#include "audio_v3/dictation/dictation_capture_manager.hpp"
#include "host/app_handle.hpp"
#include "host/call.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::audio_v3::dictation {

// Registers a new capture whose messages go to on_pcm. Errors: "invalid_capture_id" (no
// thread started), "capture_lock_failed", "capture_busy", "capture_worker_failed",
// "capture_start_timeout", "microphone_unavailable", "capture_invalid_format". A failure
// found by the capture thread also reaches the channel as "error" then "stopped".
// A registration whose page is gone (a send on its channel failed, or the manager has been
// told page_replaced() since) is finished and cleared first, so a reloaded page can
// dictate again.
[[nodiscard]] std::expected<void, std::string> dictation_start(
    DictationCaptureManager& manager, std::string capture_id, std::optional<std::string> device_id, host::Channel on_pcm);

// Ends the registered capture with this id and returns once its thread has sent its last
// message. Nothing registered: success. Errors: "capture_identity_mismatch" (the other
// capture keeps running), "capture_lock_failed", "capture_worker_failed".
[[nodiscard]] std::expected<void, std::string> dictation_stop(DictationCaptureManager& manager, std::string const& capture_id);

// Stores the page's dictation-active flag for the quit guard. Does not look at the slot.
void dictation_set_active(DictationCaptureManager& manager, bool active);

using CommandDone = std::move_only_function<void(std::expected<void, std::string>)>;

// Run the bodies above as jobs of the runtime's blocking pool and call done with the result
// on that pool's thread. An invalid id is answered at once, before any job.
void dictation_start_async(host::AppHandle& app, std::shared_ptr<DictationCaptureManager> manager, std::string capture_id,
    std::optional<std::string> device_id, host::Channel on_pcm, CommandDone done);
void dictation_stop_async(host::AppHandle& app, std::shared_ptr<DictationCaptureManager> manager, std::string capture_id, CommandDone done);

}
