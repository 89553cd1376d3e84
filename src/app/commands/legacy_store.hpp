// The legacy path's recording store: recordings and their segments on disk.
#pragma once
#include "app/command_definition.hpp"

#include "legacy_recording/store.hpp"
#include "support/try.hpp"

namespace nuvra::app::commands {

namespace legacy_store_bodies {

namespace store = nuvra::legacy_recording::store;

// Turns a call that yields the storage root into one that yields only success or an error, so the
// page is never given the path.
inline std::expected<void, std::string> recording_audio_storage_prepare(App app)
{
    // On failure the command ends here with the store's error, and the success below is not
    // reached.
    NUVRA_TRY(store::ensure_storage_root(app));
    return {};
}

// The record under "recording" is handed to write_recording whole; no field of it is read or
// filled in here.
inline auto recording_audio_storage_put_recording(App app, Record<store::StoredRecording, "recording"> recording)
{
    return store::write_recording(app, recording);
}

// This and the other bodies that take an id exist to unwrap it: the page sends a keyed Text, and
// the store is given the string in its value.
inline auto recording_audio_storage_get_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::get_recording(app, recording_uuid.value);
}

// Makes one store call for the recording. Nothing here deletes segments separately, so what
// becomes of them is up to delete_recording.
inline auto recording_audio_storage_delete_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::delete_recording(app, recording_uuid.value);
}

// Takes one segment per call, so a page with several to save calls it once for each.
inline auto recording_audio_storage_put_segment(App app, Record<store::StoredAudioSegment, "segment"> segment)
{
    return store::put_segment(app, segment);
}

// Needs a recordingUuid, unlike get_all_segments, which stands in the table without a body because
// it has no id to unwrap.
inline auto recording_audio_storage_get_segments(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::get_segments(app, recording_uuid.value);
}

// What a scan for left-behind recordings needs, without a byte of audio.

inline auto recording_audio_storage_delete_segment(App app, Text<"segmentId"> segment_id) { return store::delete_segment(app, segment_id.value); }

}

// The three commands that read everything are listed by the store's own functions. A new argument
// from the page for one of them would need a keyed type or a body like those above.
inline constexpr CommandDef kLegacyStore[] = {
    define<"recording_audio_storage_prepare", Mode::Sync, &legacy_store_bodies::recording_audio_storage_prepare>(),
    define<"recording_audio_storage_put_recording", Mode::Sync, &legacy_store_bodies::recording_audio_storage_put_recording>(),
    define<"recording_audio_storage_get_recording", Mode::Sync, &legacy_store_bodies::recording_audio_storage_get_recording>(),
    define<"recording_audio_storage_get_all_recordings", Mode::Sync, &nuvra::legacy_recording::store::get_all_recordings>(),
    define<"recording_audio_storage_delete_recording", Mode::Sync, &legacy_store_bodies::recording_audio_storage_delete_recording>(),
    define<"recording_audio_storage_put_segment", Mode::Sync, &legacy_store_bodies::recording_audio_storage_put_segment>(),
    define<"recording_audio_storage_get_segments", Mode::Sync, &legacy_store_bodies::recording_audio_storage_get_segments>(),
    define<"recording_audio_storage_get_all_segments", Mode::Sync, &nuvra::legacy_recording::store::get_all_segments>(),
    define<"recording_audio_storage_get_all_segment_metadata", Mode::Sync, &nuvra::legacy_recording::store::get_all_segment_metadata>(),
    define<"recording_audio_storage_delete_segment", Mode::Sync, &legacy_store_bodies::recording_audio_storage_delete_segment>(),
};

}
