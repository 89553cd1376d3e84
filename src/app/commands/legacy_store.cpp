// The legacy path's recording store: recordings and their segments on disk.
#include "app/commands/features.hpp"

#include "legacy_recording/store.hpp"
#include "support/try.hpp"

namespace nuvra::app::commands {

namespace {

namespace store = nuvra::legacy_recording::store;

template<typename Items>
std::expected<Json, std::string> stored_list(std::expected<Items, std::string> items)
{
    NUVRA_TRY(items);
    Json list = Json::array();
    for (auto const& item : *items)
        list.push_back(store::to_json(item));
    return list;
}

std::expected<void, std::string> recording_audio_storage_prepare(App app)
{
    NUVRA_TRY(store::ensure_storage_root(app));
    return {};
}

std::expected<void, std::string> recording_audio_storage_put_recording(App app, Record<records::StoredRecording, "recording"> recording)
{
    auto record = NUVRA_TRY_VALUE(store::recording_from_json(recording->json()));
    return store::write_recording(app, record);
}

std::expected<Json, std::string> recording_audio_storage_get_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    auto record = NUVRA_TRY_VALUE(store::get_recording(app, recording_uuid.value));
    return record ? store::to_json(*record) : Json(nullptr);
}

auto recording_audio_storage_get_all_recordings(App app) { return stored_list(store::get_all_recordings(app)); }

auto recording_audio_storage_delete_recording(App app, Text<"recordingUuid"> recording_uuid)
{
    return store::delete_recording(app, recording_uuid.value);
}

std::expected<void, std::string> recording_audio_storage_put_segment(App app, Record<records::StoredAudioSegment, "segment"> segment)
{
    auto stored = NUVRA_TRY_VALUE(store::segment_from_json(segment->json()));
    return store::put_segment(app, stored);
}

auto recording_audio_storage_get_segments(App app, Text<"recordingUuid"> recording_uuid)
{
    return stored_list(store::get_segments(app, recording_uuid.value));
}

auto recording_audio_storage_get_all_segments(App app) { return stored_list(store::get_all_segments(app)); }

// What a scan for left-behind recordings needs, without a byte of audio.
auto recording_audio_storage_get_all_segment_metadata(App app) { return stored_list(store::get_all_segment_metadata(app)); }

auto recording_audio_storage_delete_segment(App app, Text<"segmentId"> segment_id) { return store::delete_segment(app, segment_id.value); }

constexpr CommandDef kLegacyStore[] = {
    define<"recording_audio_storage_prepare", Mode::Sync, &recording_audio_storage_prepare>(),
    define<"recording_audio_storage_put_recording", Mode::Sync, &recording_audio_storage_put_recording>(),
    define<"recording_audio_storage_get_recording", Mode::Sync, &recording_audio_storage_get_recording>(
        { .ts_result = "StoredRecording | null" }),
    define<"recording_audio_storage_get_all_recordings", Mode::Sync, &recording_audio_storage_get_all_recordings>(
        { .ts_result = "StoredRecording[]" }),
    define<"recording_audio_storage_delete_recording", Mode::Sync, &recording_audio_storage_delete_recording>(),
    define<"recording_audio_storage_put_segment", Mode::Sync, &recording_audio_storage_put_segment>(),
    define<"recording_audio_storage_get_segments", Mode::Sync, &recording_audio_storage_get_segments>(
        { .ts_result = "StoredAudioSegment[]" }),
    define<"recording_audio_storage_get_all_segments", Mode::Sync, &recording_audio_storage_get_all_segments>(
        { .ts_result = "StoredAudioSegment[]" }),
    define<"recording_audio_storage_get_all_segment_metadata", Mode::Sync, &recording_audio_storage_get_all_segment_metadata>(
        { .ts_result = "Omit<StoredAudioSegment, 'bytes'>[]" }),
    define<"recording_audio_storage_delete_segment", Mode::Sync, &recording_audio_storage_delete_segment>(),
};

}

std::span<CommandDef const> legacy_store() { return kLegacyStore; }

}
