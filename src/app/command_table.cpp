#include "app/command_table.hpp"

#include <array>

namespace nuvra::app {

namespace {

constexpr ParamSpec app_handle() { return { ParamKind::App, "app" }; }
constexpr ParamSpec state(std::string_view key, StateSlot slot)
{
    return { ParamKind::State, key, ValueType::None, nullptr, slot };
}
constexpr ParamSpec text(std::string_view key) { return { ParamKind::Required, key, ValueType::Text }; }
constexpr ParamSpec optional_text(std::string_view key) { return { ParamKind::Optional, key, ValueType::Text }; }
constexpr ParamSpec boolean(std::string_view key) { return { ParamKind::Required, key, ValueType::Bool }; }
constexpr ParamSpec record(std::string_view key, RecordShape const& shape)
{
    return { ParamKind::Required, key, ValueType::Record, &shape };
}
constexpr ParamSpec optional_record(std::string_view key, RecordShape const& shape)
{
    return { ParamKind::Optional, key, ValueType::Record, &shape };
}
constexpr ParamSpec channel(std::string_view key) { return { ParamKind::Channel, key }; }
constexpr ParamSpec raw_request() { return { ParamKind::RawRequest, "" }; }

using S = StateSlot;

constexpr ParamSpec kApp[] = { app_handle() };

constexpr ParamSpec kDictationStart[]
    = { state("state", S::DictationCaptureManager), text("captureId"), optional_text("deviceId"), channel("onPcm") };
constexpr ParamSpec kDictationStop[] = { state("state", S::DictationCaptureManager), text("captureId") };
constexpr ParamSpec kDictationSetActive[] = { state("state", S::DictationCaptureManager), boolean("active") };

constexpr ParamSpec kClip[] = { state("state", S::V3ClipRecorderManager) };
constexpr ParamSpec kClipStart[]
    = { state("state", S::V3ClipRecorderManager), record("options", records::V3ClipRecorderStartOptions) };

constexpr ParamSpec kRecorderStart[]
    = { app_handle(), state("state", S::V3RecorderManager), record("options", records::V3RecorderStartOptions) };
constexpr ParamSpec kRecorderLevel[] = { state("state", S::V3RecorderManager), state("disavowal", S::ServerDisavowal) };
constexpr ParamSpec kRecorder[] = { state("state", S::V3RecorderManager) };
constexpr ParamSpec kListSegments[] = { app_handle(), record("options", records::V3SegmentListOptions) };
constexpr ParamSpec kReadSegment[] = { app_handle(), record("options", records::V3SegmentReadOptions) };
constexpr ParamSpec kDiscardRecording[] = { app_handle(), state("state", S::V3RecorderManager), record("options", records::V3DiscardRecordingOptions) };
constexpr ParamSpec kDeliveryContext[] = { app_handle(), record("options", records::V3SetDeliveryContextOptions) };

constexpr ParamSpec kDeliveryConfigure[] = { state("state", S::ConfigManager), record("config", records::ConfigInput) };
constexpr ParamSpec kDeliveryConfig[] = { state("state", S::ConfigManager) };
constexpr ParamSpec kWorkerStart[] = {
    app_handle(),
    state("worker", S::DeliveryWorkerManager),
    state("config", S::ConfigManager),
    state("disavowal", S::ServerDisavowal),
};
constexpr ParamSpec kWorker[] = { state("worker", S::DeliveryWorkerManager) };

constexpr ParamSpec kPutRecording[] = { app_handle(), record("recording", records::StoredRecording) };
constexpr ParamSpec kRecordingUuid[] = { app_handle(), text("recordingUuid") };
constexpr ParamSpec kPutSegment[] = { app_handle(), record("segment", records::StoredAudioSegment) };
constexpr ParamSpec kSegmentId[] = { app_handle(), text("segmentId") };

constexpr ParamSpec kCaptureStart[] = {
    app_handle(),
    state("state", S::NativeCaptureManager),
    optional_record("options", records::NativeCaptureStartOptions),
};
constexpr ParamSpec kCaptureStop[] = { app_handle(), state("state", S::NativeCaptureManager) };
constexpr ParamSpec kCaptureStatus[] = { state("state", S::NativeCaptureManager) };

constexpr ParamSpec kSyncConfigure[]
    = { state("state", S::NativeRecordingSyncConfigManager), record("config", records::NativeRecordingSyncConfigInput) };
constexpr ParamSpec kSyncConfig[] = { state("state", S::NativeRecordingSyncConfigManager) };
constexpr ParamSpec kSyncWorkerStart[] = {
    app_handle(),
    state("workerState", S::NativeRecordingSyncWorkerManager),
    state("syncConfig", S::NativeRecordingSyncConfigManager),
};
constexpr ParamSpec kSyncWorker[] = { state("workerState", S::NativeRecordingSyncWorkerManager) };
constexpr ParamSpec kSyncFlush[] = { app_handle(), state("syncConfig", S::NativeRecordingSyncConfigManager) };

constexpr ParamSpec kPower[] = { state("state", S::RecordingPowerManager) };

constexpr ParamSpec kSaveExport[] = { app_handle(), raw_request() };

constexpr std::span<ParamSpec const> none() { return {}; }

using M = Mode;
using R = ReplyKind;
constexpr bool kNotFromPage = false;

constexpr CommandRow kRows[] = {
    // Dictation
    { "dictation_start", M::Async, kDictationStart, R::Null },
    { "dictation_stop", M::Async, kDictationStop, R::Null },
    { "dictation_set_active", M::Sync, kDictationSetActive, R::Null },
    // Microphone permission and input devices
    { "audio_v3_microphone_permission_status", M::Sync, none(), R::Json },
    { "audio_v3_microphone_permission_request", M::Sync, none(), R::Json },
    { "recording_microphone_permission_status", M::Sync, none(), R::Json, kNotFromPage },
    { "recording_microphone_permission_request", M::Sync, none(), R::Json },
    { "audio_v3_audio_input_devices", M::Sync, none(), R::Json },
    { "recording_audio_input_devices", M::Sync, none(), R::Json },
    // Microphone-check clip recorder
    { "audio_v3_clip_recorder_start", M::Sync, kClipStart, R::Json },
    { "audio_v3_clip_recorder_level", M::Sync, kClip, R::Json },
    { "audio_v3_clip_recorder_stop", M::Sync, kClip, R::Bytes },
    { "audio_v3_clip_recorder_discard", M::Sync, kClip, R::Null },
    // Session recorder
    { "audio_v3_recorder_start", M::Sync, kRecorderStart, R::Json },
    { "audio_v3_recorder_level", M::Sync, kRecorderLevel, R::Json },
    { "audio_v3_recorder_stop", M::Sync, kRecorder, R::Json },
    { "audio_v3_recorder_cancel", M::Sync, kRecorder, R::Json },
    { "audio_v3_recorder_list_segments", M::Sync, kListSegments, R::Json, kNotFromPage },
    { "audio_v3_recorder_read_segment", M::Sync, kReadSegment, R::Bytes, kNotFromPage },
    { "audio_v3_recorder_discard_recording", M::Sync, kDiscardRecording, R::Null },
    { "audio_v3_recording_set_delivery_context", M::Sync, kDeliveryContext, R::Null },
    // Delivery of session recordings
    { "audio_v3_delivery_configure", M::Sync, kDeliveryConfigure, R::Json },
    { "audio_v3_delivery_clear", M::Sync, kDeliveryConfig, R::Json },
    { "audio_v3_delivery_status", M::Sync, kDeliveryConfig, R::Json, kNotFromPage },
    { "audio_v3_delivery_worker_start", M::Sync, kWorkerStart, R::Json },
    { "audio_v3_delivery_worker_stop", M::Sync, kWorker, R::Json, kNotFromPage },
    { "audio_v3_delivery_worker_status", M::Sync, kWorker, R::Json, kNotFromPage },
    // Legacy recording storage
    { "recording_audio_storage_prepare", M::Sync, kApp, R::Null },
    { "recording_audio_storage_put_recording", M::Sync, kPutRecording, R::Null },
    { "recording_audio_storage_get_recording", M::Sync, kRecordingUuid, R::Json },
    { "recording_audio_storage_get_all_recordings", M::Sync, kApp, R::Json },
    { "recording_audio_storage_delete_recording", M::Sync, kRecordingUuid, R::Null },
    { "recording_audio_storage_put_segment", M::Sync, kPutSegment, R::Null },
    { "recording_audio_storage_get_segments", M::Sync, kRecordingUuid, R::Json },
    { "recording_audio_storage_get_all_segments", M::Sync, kApp, R::Json },
    { "recording_audio_storage_get_all_segment_metadata", M::Sync, kApp, R::Json },
    { "recording_audio_storage_delete_segment", M::Sync, kSegmentId, R::Null },
    // Legacy native capture and outbox
    { "recording_native_capture_start", M::Sync, kCaptureStart, R::Json },
    { "recording_native_capture_stop", M::Sync, kCaptureStop, R::Json },
    { "recording_native_capture_status", M::Sync, kCaptureStatus, R::Json },
    { "recording_native_outbox_status", M::Sync, kApp, R::Json, kNotFromPage },
    // Legacy upload configuration and worker
    { "recording_native_sync_configure", M::Sync, kSyncConfigure, R::Json },
    { "recording_native_sync_clear", M::Sync, kSyncConfig, R::Json },
    { "recording_native_sync_status", M::Sync, kSyncConfig, R::Json, kNotFromPage },
    { "recording_native_sync_worker_start", M::Sync, kSyncWorkerStart, R::Json },
    { "recording_native_sync_worker_stop", M::Sync, kSyncWorker, R::Json },
    { "recording_native_sync_worker_status", M::Sync, kSyncWorker, R::Json, kNotFromPage },
    { "recording_native_sync_worker_flush_once", M::Async, kSyncFlush, R::Json },
    // Power assertion
    { "recording_power_acquire", M::Sync, kPower, R::Json },
    { "recording_power_release", M::Sync, kPower, R::Json },
    { "recording_power_status", M::Sync, kPower, R::Json, kNotFromPage },
    // Install location and document export
    { "get_install_location_status", M::Sync, none(), R::Json },
    { "save_export_document", M::Async, kSaveExport, R::Json },
};

constexpr std::size_t kRowCount = std::size(kRows);
static_assert(kRowCount == 53);

constexpr std::size_t kMinLength = 14;
constexpr std::size_t kMaxLength = 48;
constexpr std::size_t kMaxPerLength = 5;

// Row indexes by name length, built by the compiler.
struct Bucket {
    std::array<std::uint8_t, kMaxPerLength> rows {};
    std::uint8_t size { 0 };
};

constexpr auto kBuckets = [] {
    std::array<Bucket, kMaxLength + 1> buckets {};
    for (std::size_t i = 0; i < kRowCount; ++i) {
        auto& bucket = buckets[kRows[i].name.size()];
        bucket.rows[bucket.size++] = static_cast<std::uint8_t>(i);
    }
    return buckets;
}();

constexpr bool lengths_in_range()
{
    for (auto const& row : kRows)
        if (row.name.size() < kMinLength || row.name.size() > kMaxLength)
            return false;
    return true;
}
static_assert(lengths_in_range());

}

std::span<CommandRow const> command_rows() { return kRows; }

CommandRow const* match_command(std::string_view name)
{
    if (name.size() < kMinLength || name.size() > kMaxLength)
        return nullptr;
    auto const& bucket = kBuckets[name.size()];
    for (std::uint8_t i = 0; i < bucket.size; ++i) {
        auto const& row = kRows[bucket.rows[i]];
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

std::size_t row_index(CommandRow const& row) { return static_cast<std::size_t>(&row - kRows); }

}
