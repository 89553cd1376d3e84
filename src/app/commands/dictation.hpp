// Live dictation: the capture that streams PCM to the page, and the flag the quit guard reads.
#pragma once
#include "app/command_definition.hpp"

#include "audio_v3/dictation/capture_event.hpp"
#include "audio_v3/dictation/commands.hpp"

namespace nuvra::app::commands {

namespace dictation_bodies {

namespace dictation_feature = audio_v3::dictation;

// Wraps a command's reply in the callback type the dictation feature expects, so start and stop
// give their answers in the same way.
inline audio_v3::dictation::CommandDone answer_dictation(Reply<void> reply)
{
    // The callback holds its own copy of the reply, because it can be called after the command's
    // body has returned.
    return [reply](std::expected<void, std::string> result) { reply(std::move(result)); };
}

// A missing deviceId is passed on as it is; what to record from in that case is decided by
// dictation_start_async.
inline void dictation_start(Reply<void> reply, App app, State<DictationCaptureManager> state, Text<"captureId"> capture_id,
    Optional<Text<"deviceId">> device_id, Channel<"onPcm", audio_v3::dictation::DictationMessage> on_pcm)
{
    dictation_feature::dictation_start_async(app, state.shared, std::move(capture_id.value), std::move(device_id.value),
        std::move(on_pcm.sender), answer_dictation(std::move(reply)));
}

inline void dictation_stop(Reply<void> reply, App app, State<DictationCaptureManager> state, Text<"captureId"> capture_id)
{
    dictation_feature::dictation_stop_async(app, state.shared, std::move(capture_id.value), answer_dictation(std::move(reply)));
}

// Sets the flag and nothing else: no capture is started or stopped here, and true is accepted
// without checking that one is running.
inline std::expected<void, std::string> dictation_set_active(State<DictationCaptureManager> state, Bool<"active"> active)
{
    dictation_active_flag(state).store(active);
    return {};
}

}

// Async bodies take a Reply first and return nothing; the Sync one returns its result.
inline constexpr CommandDef kDictation[] = {
    define<"dictation_start", Mode::Async, &dictation_bodies::dictation_start>(),
    define<"dictation_stop", Mode::Async, &dictation_bodies::dictation_stop>(),
    define<"dictation_set_active", Mode::Sync, &dictation_bodies::dictation_set_active>(),
};

}
