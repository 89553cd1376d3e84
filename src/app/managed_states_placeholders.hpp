#pragma once
// PLACEHOLDERS, TO BE REPLACED: minimal stand-ins for managed-state types that their
// features define in their own folders. When a feature lands, delete its struct here and
// include the feature's header instead (managed_states.hpp includes only this file for
// them). The namespaces are already the features' own, so no caller changes.

#include "audio_v3/recording/delivery/config.hpp"

#include <atomic>

namespace nuvra::audio_v3::microphone_check {
struct V3ClipRecorderManager { };
}

namespace nuvra::audio_v3::recording {
struct V3RecorderManager { };
struct ServerDisavowal { };
}

namespace nuvra::audio_v3::dictation {
struct DictationCaptureManager {
    // Whether the page has a dictation in progress; written only by dictation_set_active,
    // read by the quit guard, never under the capture slot's lock.
    std::atomic<bool> dictation_active { false };
};
}

namespace nuvra::audio_v3::recording::delivery {
struct DeliveryWorkerManager { };
}
