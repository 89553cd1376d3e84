// The legacy path's recording store: recordings and their segments on disk.
#include "app/commands/features.hpp"

#include "legacy_recording/store.hpp"
#include "support/try.hpp"

namespace nuvra::app::commands {

namespace {

namespace store = nuvra::legacy_recording::store;

// The return type is written out because "return {}" gives auto nothing to deduce from.
std::expected<void, std::string> recording_audio_storage_prepare(App app)
{
    // The storage root that comes back is dropped on purpose: the page learns only whether the
    // folder could be made ready, or the error.
    NUVRA_TRY(store::ensure_storage_root(app));
    return {};
}

// The store calls this write_recording, unlike the other commands here, whose store functions
// share the end of the command's name.
auto recording_audio_storage_put_recording(App app, Record<store::StoredRecording, "recording"> recording)
{
    return store::write_recording(app, recording);
}

// The uuid goes to the store as the page sent it; no check of its form is made here, and the same
// holds for the other commands that take an id.
auto recording_audio_storage_get_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::get_recording(app, recording_uuid.value);
}

// Like every body here, it takes the app and no managed state, so nothing is remembered between
// calls at this level.
auto recording_audio_storage_get_all_recordings(App app) { return store::get_all_recordings(app); }

auto recording_audio_storage_delete_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::delete_recording(app, recording_uuid.value);
}

// The segment comes without a separate recordingUuid argument, so whatever links it to its
// recording has to be in the record.
auto recording_audio_storage_put_segment(App app, Record<store::StoredAudioSegment, "segment"> segment)
{
    return store::put_segment(app, segment);
}

// Narrowed to one recording by its uuid, where the command below it asks for the segments of all
// recordings.
auto recording_audio_storage_get_segments(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::get_segments(app, recording_uuid.value);
}

auto recording_audio_storage_get_all_segments(App app) { return store::get_all_segments(app); }

// What a scan for left-behind recordings needs, without a byte of audio.
auto recording_audio_storage_get_all_segment_metadata(App app) { return store::get_all_segment_metadata(app); }

// A segment is named by its segmentId alone; the recording it belongs to is not asked for.
auto recording_audio_storage_delete_segment(App app, Text<"segmentId"> segment_id) { return store::delete_segment(app, segment_id.value); }

// All rows are Sync, so each store call finishes before its command returns.
constexpr CommandDef kLegacyStore[] = {
    define<"recording_audio_storage_prepare", Mode::Sync, &recording_audio_storage_prepare>(),
    define<"recording_audio_storage_put_recording", Mode::Sync, &recording_audio_storage_put_recording>(),
    define<"recording_audio_storage_get_recording", Mode::Sync, &recording_audio_storage_get_recording>(),
    define<"recording_audio_storage_get_all_recordings", Mode::Sync, &recording_audio_storage_get_all_recordings>(),
    define<"recording_audio_storage_delete_recording", Mode::Sync, &recording_audio_storage_delete_recording>(),
    define<"recording_audio_storage_put_segment", Mode::Sync, &recording_audio_storage_put_segment>(),
    define<"recording_audio_storage_get_segments", Mode::Sync, &recording_audio_storage_get_segments>(),
    define<"recording_audio_storage_get_all_segments", Mode::Sync, &recording_audio_storage_get_all_segments>(),
    define<"recording_audio_storage_get_all_segment_metadata", Mode::Sync, &recording_audio_storage_get_all_segment_metadata>(),
    define<"recording_audio_storage_delete_segment", Mode::Sync, &recording_audio_storage_delete_segment>(),
};

}

std::span<CommandDef const> legacy_store() { return kLegacyStore; }

}
