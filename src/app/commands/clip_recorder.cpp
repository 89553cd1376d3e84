// The microphone check's clip recorder.
#include "app/commands/features.hpp"

#include "audio_v3/microphone_check/clip_recorder.hpp"

namespace nuvra::app::commands {

namespace {

namespace clip = audio_v3::microphone_check;

// The page sends its options as one record under "options", while the recorder takes the bare
// device id, so this body unpacks it.
auto audio_v3_clip_recorder_start(State<V3ClipRecorderManager> state, Record<clip::V3ClipRecorderStartOptions, "options"> options)
{
    return clip::audio_v3_clip_recorder_start(state, options->device_id);
}
// Level, stop and discard are given no recording id: the manager state they share with start is
// all that ties the four calls together.
auto audio_v3_clip_recorder_level(State<V3ClipRecorderManager> state) { return clip::audio_v3_clip_recorder_level(state); }
auto audio_v3_clip_recorder_stop(State<V3ClipRecorderManager> state) { return clip::audio_v3_clip_recorder_stop(state); }
auto audio_v3_clip_recorder_discard(State<V3ClipRecorderManager> state) { return clip::audio_v3_clip_recorder_discard(state); }

// A command's name is a string written apart from its function, so renaming a function here leaves
// the name the page calls unchanged.
constexpr CommandDef kClipRecorder[] = {
    define<"audio_v3_clip_recorder_start", Mode::Sync, &audio_v3_clip_recorder_start>(),
    define<"audio_v3_clip_recorder_level", Mode::Sync, &audio_v3_clip_recorder_level>(),
    define<"audio_v3_clip_recorder_stop", Mode::Sync, &audio_v3_clip_recorder_stop>(),
    define<"audio_v3_clip_recorder_discard", Mode::Sync, &audio_v3_clip_recorder_discard>(),
};

}

std::span<CommandDef const> clip_recorder() { return kClipRecorder; }

}
