#pragma once
// PLACEHOLDERS, TO BE REPLACED: minimal stand-ins for managed-state types that their
// features define in their own folders. When a feature lands, delete its struct here and
// include the feature's header instead (managed_states.hpp includes only this file for
// them). The namespaces are already the features' own, so no caller changes.

#include "audio_v3/dictation/dictation_capture_manager.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "recording_shared/service_config.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "audio_v3/recording/recorder.hpp"

#include <atomic>



