#pragma once
// The 53 application commands as the page and the features know them, written out by hand
// (not derived from the command table) so the table can be checked against it. A parameter
// is written as
//   "app"                    the application handle, injected
//   "key=StateType"          a managed state, injected under key
//   "key:text" "key:bool"    a required payload member
//   "key:RecordName"         a required record member
//   "...?"                   the same, optional (absent or null gives none)
//   "key:channel"            a page-side channel
//   "raw"                    the raw request (bytes and headers)
// in reading order. Replies: "json" (a value), "null" (no value) or "bytes".

#include <string_view>
#include <vector>

namespace nuvra::testing {

struct PublishedCommand {
    std::string_view name;
    bool async;
    std::vector<std::string_view> params;
    std::string_view reply;
    bool called_by_page { true };
};

inline std::vector<PublishedCommand> const& published_commands()
{
    constexpr bool sync = false, async = true, not_from_page = false;
    static std::vector<PublishedCommand> const commands {
        // Dictation
        { "dictation_start", async, { "state=DictationCaptureManager", "captureId:text", "deviceId:text?", "onPcm:channel" }, "null" },
        { "dictation_stop", async, { "state=DictationCaptureManager", "captureId:text" }, "null" },
        { "dictation_set_active", sync, { "state=DictationCaptureManager", "active:bool" }, "null" },
        // Microphone permission and input devices
        { "audio_v3_microphone_permission_status", sync, {}, "json" },
        { "audio_v3_microphone_permission_request", sync, {}, "json" },
        { "recording_microphone_permission_status", sync, {}, "json", not_from_page },
        { "recording_microphone_permission_request", sync, {}, "json" },
        { "audio_v3_audio_input_devices", sync, {}, "json" },
        { "recording_audio_input_devices", sync, {}, "json" },
        // Microphone-check clip recorder
        { "audio_v3_clip_recorder_start", sync, { "state=V3ClipRecorderManager", "options:V3ClipRecorderStartOptions" }, "json" },
        { "audio_v3_clip_recorder_level", sync, { "state=V3ClipRecorderManager" }, "json" },
        { "audio_v3_clip_recorder_stop", sync, { "state=V3ClipRecorderManager" }, "bytes" },
        { "audio_v3_clip_recorder_discard", sync, { "state=V3ClipRecorderManager" }, "null" },
        // Session recorder
        { "audio_v3_recorder_start", sync, { "app", "state=V3RecorderManager", "options:V3RecorderStartOptions" }, "json" },
        { "audio_v3_recorder_level", sync, { "state=V3RecorderManager", "disavowal=ServerDisavowal" }, "json" },
        { "audio_v3_recorder_stop", sync, { "state=V3RecorderManager" }, "json" },
        { "audio_v3_recorder_cancel", sync, { "state=V3RecorderManager" }, "json" },
        { "audio_v3_recorder_list_segments", sync, { "app", "options:V3SegmentListOptions" }, "json", not_from_page },
        { "audio_v3_recorder_read_segment", sync, { "app", "options:V3SegmentReadOptions" }, "bytes", not_from_page },
        // The recorder's state too: the recording that is running cannot be discarded.
        { "audio_v3_recorder_discard_recording", sync, { "app", "state=V3RecorderManager", "options:V3DiscardRecordingOptions" }, "null" },
        { "audio_v3_recording_set_delivery_context", sync, { "app", "options:V3SetDeliveryContextOptions" }, "null" },
        // Delivery of session recordings
        { "audio_v3_delivery_configure", sync, { "state=ConfigManager", "config:ConfigInput" }, "json" },
        { "audio_v3_delivery_clear", sync, { "state=ConfigManager" }, "json" },
        { "audio_v3_delivery_status", sync, { "state=ConfigManager" }, "json", not_from_page },
        { "audio_v3_delivery_worker_start", sync,
            { "app", "worker=DeliveryWorkerManager", "config=ConfigManager", "disavowal=ServerDisavowal" }, "json" },
        { "audio_v3_delivery_worker_stop", sync, { "worker=DeliveryWorkerManager" }, "json", not_from_page },
        { "audio_v3_delivery_worker_status", sync, { "worker=DeliveryWorkerManager" }, "json", not_from_page },
        // Legacy recording storage
        { "recording_audio_storage_prepare", sync, { "app" }, "null" },
        { "recording_audio_storage_put_recording", sync, { "app", "recording:StoredRecording" }, "null" },
        { "recording_audio_storage_get_recording", sync, { "app", "recordingUuid:text" }, "json" },
        { "recording_audio_storage_get_all_recordings", sync, { "app" }, "json" },
        { "recording_audio_storage_delete_recording", sync, { "app", "recordingUuid:text" }, "null" },
        { "recording_audio_storage_put_segment", sync, { "app", "segment:StoredAudioSegment" }, "null" },
        { "recording_audio_storage_get_segments", sync, { "app", "recordingUuid:text" }, "json" },
        { "recording_audio_storage_get_all_segments", sync, { "app" }, "json" },
        { "recording_audio_storage_get_all_segment_metadata", sync, { "app" }, "json" },
        { "recording_audio_storage_delete_segment", sync, { "app", "segmentId:text" }, "null" },
        // Legacy native capture and outbox
        { "recording_native_capture_start", sync, { "app", "state=NativeCaptureManager", "options:NativeCaptureStartOptions?" }, "json" },
        { "recording_native_capture_stop", sync, { "app", "state=NativeCaptureManager" }, "json" },
        { "recording_native_capture_status", sync, { "state=NativeCaptureManager" }, "json" },
        { "recording_native_outbox_status", sync, { "app" }, "json", not_from_page },
        // Legacy upload configuration and worker
        { "recording_native_sync_configure", sync, { "state=NativeRecordingSyncConfigManager", "config:NativeRecordingSyncConfigInput" }, "json" },
        { "recording_native_sync_clear", sync, { "state=NativeRecordingSyncConfigManager" }, "json" },
        { "recording_native_sync_status", sync, { "state=NativeRecordingSyncConfigManager" }, "json", not_from_page },
        { "recording_native_sync_worker_start", sync,
            { "app", "workerState=NativeRecordingSyncWorkerManager", "syncConfig=NativeRecordingSyncConfigManager" }, "json" },
        { "recording_native_sync_worker_stop", sync, { "workerState=NativeRecordingSyncWorkerManager" }, "json" },
        { "recording_native_sync_worker_status", sync, { "workerState=NativeRecordingSyncWorkerManager" }, "json", not_from_page },
        { "recording_native_sync_worker_flush_once", async, { "app", "syncConfig=NativeRecordingSyncConfigManager" }, "json" },
        // Power assertion
        { "recording_power_acquire", sync, { "state=RecordingPowerManager" }, "json" },
        { "recording_power_release", sync, { "state=RecordingPowerManager" }, "json" },
        { "recording_power_status", sync, { "state=RecordingPowerManager" }, "json", not_from_page },
        // Install location and document export
        { "get_install_location_status", sync, {}, "json" },
        { "save_export_document", async, { "app", "raw" }, "json" },
    };
    return commands;
}

}
