// The session recorder: capture, its segments on disk, and what delivery needs to know.
#pragma once
#include "app/command_definition.hpp"

#include "audio_v3/recording/recorder.hpp"
#include "audio_v3/recording/status_watch.hpp"

namespace nuvra::app::commands {

namespace recorder_bodies {

namespace v3 = audio_v3::recording;

// The options arrive already read into their struct, so a body here uses members directly and has
// no parsing error of its own to return.
inline auto audio_v3_recorder_start(App app, State<V3RecorderManager> state, Record<v3::V3RecorderStartOptions, "options"> options)
{
    // Must come before the watch: only a successful start leaves a recording to follow, and the
    // watch is tied to that recording's id.
    auto status = v3::audio_v3_recorder_start(app, state, options);
    // The page hears of what it shows as it changes.
    if (status)
        v3::watch_recorder_status(app, state.shared, app->state<ServerDisavowal>(), options->recording_id);
    // The caller gets the recorder's own answer, error included; setting up the watch does not
    // alter it.
    return status;
}

inline auto audio_v3_recorder_level(State<V3RecorderManager> state, State<ServerDisavowal, "disavowal"> disavowal)
{
    return v3::audio_v3_recorder_level(state, disavowal);
}

// Whether the page draws the level now: the watch tells it finely only while it does.
inline std::expected<void, std::string> audio_v3_recorder_show_level(State<V3RecorderManager> state, Bool<"shown"> shown)
{
    // Only passes the flag on; the command then answers success with no value, whether the level
    // was turned on or off.
    state->show_level(shown);
    return {};
}

// Unwraps the id from the record, since the recorder function takes plain values and not the
// command's option types.
inline auto audio_v3_recorder_list_segments(App app, Record<v3::V3SegmentListOptions, "options"> options)
{
    return v3::audio_v3_recorder_list_segments(app, options->recording_id);
}

inline auto audio_v3_recorder_read_segment(App app, Record<v3::V3SegmentReadOptions, "options"> options)
{
    return v3::audio_v3_recorder_read_segment(app, options->recording_id, options->segment_index);
}

// The recorder's state too: the recording that is running cannot be discarded.
inline auto audio_v3_recorder_discard_recording(App app, State<V3RecorderManager> state, Record<v3::V3DiscardRecordingOptions, "options"> options)
{
    return v3::audio_v3_recorder_discard_recording(app, state, options->recording_id);
}

// Passes three ids in a fixed order: recording, session, client instance. Keep that order when
// editing, as a swap between ids of the same type would still compile.
inline auto audio_v3_recording_set_delivery_context(App app, Record<v3::V3SetDeliveryContextOptions, "options"> options)
{
    return v3::audio_v3_recording_set_delivery_context(app, options->recording_id, options->session_uuid, options->client_instance_id);
}

}

// Stop and cancel point straight at the recorder's functions because their parameters need no
// unwrapping; the others go through the small bodies above. Being inline, the table is one shared
// array however many sources include it.
inline constexpr CommandDef kRecorder[] = {
    define<"audio_v3_recorder_start", Mode::Sync, &recorder_bodies::audio_v3_recorder_start>(),
    define<"audio_v3_recorder_level", Mode::Sync, &recorder_bodies::audio_v3_recorder_level>(),
    define<"audio_v3_recorder_show_level", Mode::Sync, &recorder_bodies::audio_v3_recorder_show_level>(),
    define<"audio_v3_recorder_stop", Mode::Sync, &nuvra::audio_v3::recording::audio_v3_recorder_stop>(),
    define<"audio_v3_recorder_cancel", Mode::Sync, &nuvra::audio_v3::recording::audio_v3_recorder_cancel>(),
    define<"audio_v3_recorder_list_segments", Mode::Sync, &recorder_bodies::audio_v3_recorder_list_segments>(kNotFromPage),
    define<"audio_v3_recorder_read_segment", Mode::Sync, &recorder_bodies::audio_v3_recorder_read_segment>(kNotFromPage),
    define<"audio_v3_recorder_discard_recording", Mode::Sync, &recorder_bodies::audio_v3_recorder_discard_recording>(),
    define<"audio_v3_recording_set_delivery_context", Mode::Sync, &recorder_bodies::audio_v3_recording_set_delivery_context>(),
};

}
