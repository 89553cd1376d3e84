// The microphone check's clip recorder.
#pragma once
#include "app/command_definition.hpp"

#include "audio_v3/microphone_check/clip_recorder.hpp"

namespace nuvra::app::commands {

namespace clip_recorder_bodies {

namespace clip = audio_v3::microphone_check;

// Only start needs a body of its own, because the recorder takes the device id and not the record
// around it.
inline auto audio_v3_clip_recorder_start(State<V3ClipRecorderManager> state, Record<clip::V3ClipRecorderStartOptions, "options"> options)
{
    return clip::audio_v3_clip_recorder_start(state, options->device_id);
}

}

// Level, stop and discard are listed by the recorder's own functions, so a change to one of those
// signatures reaches the table directly, with no body in between to absorb it.
inline constexpr CommandDef kClipRecorder[] = {
    define<"audio_v3_clip_recorder_start", Mode::Sync, &clip_recorder_bodies::audio_v3_clip_recorder_start>(),
    define<"audio_v3_clip_recorder_level", Mode::Sync, &nuvra::audio_v3::microphone_check::audio_v3_clip_recorder_level>(),
    define<"audio_v3_clip_recorder_stop", Mode::Sync, &nuvra::audio_v3::microphone_check::audio_v3_clip_recorder_stop>(),
    define<"audio_v3_clip_recorder_discard", Mode::Sync, &nuvra::audio_v3::microphone_check::audio_v3_clip_recorder_discard>(),
};

}
