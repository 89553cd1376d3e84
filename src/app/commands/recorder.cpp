// The session recorder: capture, its segments on disk, and what delivery needs to know.
#include "app/commands/features.hpp"

#include "audio_v3/recording/recorder.hpp"
#include "audio_v3/recording/status_watch.hpp"
#include "support/try.hpp"

namespace nuvra::app::commands {

namespace {

namespace v3 = audio_v3::recording;

// The return type is spelled out because the body has two sources of result: the early return when
// the options cannot be read, and the recorder's own status.
std::expected<v3::V3RecorderStatus, std::string> audio_v3_recorder_start(
    App app, State<V3RecorderManager> state, Record<records::V3RecorderStartOptions, "options"> options)
{
    // Reads the options from their JSON form first, so options that do not parse return their
    // error text before the recorder or the watch is touched.
    auto start = NUVRA_TRY_VALUE(v3::read_start_options(options->json()));
    auto status = v3::audio_v3_recorder_start(app, state, start);
    // The page hears of what it shows as it changes, and its level poll reads that.
    if (status)
        v3::watch_recorder_status(app, state.shared, app->state<ServerDisavowal>(), start.recording_id);
    // A failed start skips the watch and hands back its error unchanged.
    return status;
}

// Takes the disavowal state beside the recorder because the level reading needs both; the result
// passes through as it comes.
auto audio_v3_recorder_level(State<V3RecorderManager> state, State<ServerDisavowal, "disavowal"> disavowal)
{
    return v3::audio_v3_recorder_level(state, disavowal);
}

std::expected<std::string, std::string> audio_v3_recorder_stop(State<V3RecorderManager> state) { return v3::audio_v3_recorder_stop(state); }
std::expected<std::string, std::string> audio_v3_recorder_cancel(State<V3RecorderManager> state) { return v3::audio_v3_recorder_cancel(state); }

// Answers with hand-built JSON objects, so the member names written here are the wire format:
// segment 0 of 4096 bytes becomes {"segment_index": 0, "byte_size": 4096}.
std::expected<Json, std::string> audio_v3_recorder_list_segments(App app, Record<records::V3SegmentListOptions, "options"> options)
{
    auto segments = NUVRA_TRY_VALUE(v3::audio_v3_recorder_list_segments(app, options->text("recording_id")));
    // Starts as an array, so a recording without segments answers [] and not null.
    Json list = Json::array();
    for (auto const& segment : segments)
        list.push_back(Json { { "segment_index", segment.segment_index }, { "byte_size", segment.byte_size } });
    return list;
}

auto audio_v3_recorder_read_segment(App app, Record<records::V3SegmentReadOptions, "options"> options)
{
    return v3::audio_v3_recorder_read_segment(app, options->text("recording_id"), options->count("segment_index"));
}

// The recorder's state too: the recording that is running cannot be discarded.
auto audio_v3_recorder_discard_recording(App app, State<V3RecorderManager> state, Record<records::V3DiscardRecordingOptions, "options"> options)
{
    return v3::audio_v3_recorder_discard_recording(app, state, options->text("recording_id"));
}

auto audio_v3_recording_set_delivery_context(App app, Record<records::V3SetDeliveryContextOptions, "options"> options)
{
    return v3::audio_v3_recording_set_delivery_context(
        app, options->text("recording_id"), options->text("session_uuid"), options->text("client_instance_id"));
}

// Binds each command name to its body. A body returning Json says nothing of its shape, so the
// list command states it in ts_result by hand; change that text together with the objects the body
// builds.
constexpr CommandDef kRecorder[] = {
    define<"audio_v3_recorder_start", Mode::Sync, &audio_v3_recorder_start>(),
    define<"audio_v3_recorder_level", Mode::Sync, &audio_v3_recorder_level>(),
    define<"audio_v3_recorder_stop", Mode::Sync, &audio_v3_recorder_stop>({ .ts_result = "string" }),
    define<"audio_v3_recorder_cancel", Mode::Sync, &audio_v3_recorder_cancel>({ .ts_result = "string" }),
    define<"audio_v3_recorder_list_segments", Mode::Sync, &audio_v3_recorder_list_segments>(
        { .ts_result = "{ segment_index: number; byte_size: number }[]", .called_by_page = false }),
    define<"audio_v3_recorder_read_segment", Mode::Sync, &audio_v3_recorder_read_segment>(kNotFromPage),
    define<"audio_v3_recorder_discard_recording", Mode::Sync, &audio_v3_recorder_discard_recording>(),
    define<"audio_v3_recording_set_delivery_context", Mode::Sync, &audio_v3_recording_set_delivery_context>(),
};

}

// The span points into a constant array with static lifetime, so callers may keep it.
std::span<CommandDef const> recorder() { return kRecorder; }

}
