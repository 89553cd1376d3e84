// The JSON the commands answer, byte for byte, for each reply type the command map
// describes: every reply is written from its type's wire shape, and these pin what the page
// has always received (key order, nulls, number forms).
#include "audio_v3/microphone/input_devices.hpp"
#include "audio_v3/microphone/microphone_permission.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "install_location/install_location.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/outbox_status.hpp"
#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_worker.hpp"
#include "recording_shared/power_json.hpp"
#include "recording_shared/service_config.hpp"

#include <gtest/gtest.h>

using namespace nuvra;

namespace {

// Goes through the type's wire shape and then to text. Comparing text rather than parsed JSON is
// what makes a changed key order or number form fail.
template<typename T>
std::string reply(T const& value)
{
    return support::json::dump(support::wire::to_json(value));
}

}

TEST(ReplyJson, MicrophoneAndDevices)
{
    EXPECT_EQ(reply(audio_v3::microphone::MicrophonePermissionSnapshot { true, "linux", "granted", true, false }),
        R"({"supported":true,"platform":"linux","status":"granted","granted":true,"can_prompt":false})");
    audio_v3::microphone::AudioInputDevicesSnapshot devices { true, "linux", {}, { "bad device" } };
    // The two devices cover both sides of the optional fields: this one has a default config and a
    // null error, the next has a null config, an error text and an empty list of supported
    // configs. Absent values are written as null, not left out.
    devices.devices.push_back({ "pulse:mic", "Mic", true, audio_v3::microphone::AudioInputConfigSnapshot { 2, 48000, "f32" }, std::nullopt,
        { { 1, 8000, 96000, "i16" } } });
    devices.devices.push_back({ "pulse:b", "B", false, std::nullopt, "no config", {} });
    EXPECT_EQ(reply(devices),
        R"({"supported":true,"platform":"linux","devices":[{"id":"pulse:mic","name":"Mic","is_default":true,)"
        R"("default_config":{"channels":2,"sample_rate_hz":48000,"sample_format":"f32"},"default_config_error":null,)"
        R"("supported_configs":[{"channels":1,"min_sample_rate_hz":8000,"max_sample_rate_hz":96000,"sample_format":"i16"}]},)"
        R"({"id":"pulse:b","name":"B","is_default":false,"default_config":null,"default_config_error":"no config","supported_configs":[]}],)"
        R"("skipped_device_errors":["bad device"]})");
    EXPECT_EQ(reply(audio_v3::microphone_check::V3ClipRecorderStatus { true, 0.1F }), R"({"active":true,"level":0.1})");
}

TEST(ReplyJson, SessionRecorder)
{
    // The level as the float it is (not its shortest decimal), as it has always been sent.
    EXPECT_EQ(reply(audio_v3::recording::V3RecorderStatus { true, 0.5F, false, true, false, true, 1.5 }),
        R"({"active":true,"level":0.5,"capture_lost":false,"server_invalidated":true,"storage_failing":false,"service_unreachable":true,"lost_seconds":1.5})");
    // 0.5 is exact in binary, so the check above cannot tell the number forms apart; 0.1F can. The
    // clip recorder's status writes it as 0.1, while here the expected text is dumped from a Json
    // built from the float itself.
    EXPECT_EQ(reply(audio_v3::recording::V3RecorderStatus { .level = 0.1F }),
        support::json::dump(support::json::Json { { "active", false }, { "level", 0.1F }, { "capture_lost", false },
            { "server_invalidated", false }, { "storage_failing", false }, { "service_unreachable", false }, { "lost_seconds", 0.0 } }));
    EXPECT_EQ(reply(std::vector<audio_v3::recording::SegmentFile> { { 0, 44 }, { 1, 320044 } }),
        R"([{"segment_index":0,"byte_size":44},{"segment_index":1,"byte_size":320044}])");
}

TEST(ReplyJson, ConfigurationsAndWorkers)
{
    // An unconfigured snapshot still writes all five keys, with null for the address, version and
    // time and false for the two flags, so a reader finds the same keys in both states.
    EXPECT_EQ(reply(recording_shared::ConfigSnapshot {}),
        R"({"configured":false,"api_base_url":null,"desktop_version":null,"session_token_present":false,"configured_at_epoch_ms":null})");
    // The token appears only as a flag saying that it is present; its text has no place in the
    // snapshot.
    EXPECT_EQ(reply(recording_shared::ConfigSnapshot { true, "https://a", "1.2.3", true, 42 }),
        R"({"configured":true,"api_base_url":"https://a","desktop_version":"1.2.3","session_token_present":true,"configured_at_epoch_ms":42})");

    audio_v3::recording::delivery::DeliveryWorkerSnapshot delivery { true, false, 1, std::nullopt, 3, 4, "late", std::nullopt };
    EXPECT_EQ(reply(delivery),
        R"({"active":true,"stop_requested":false,"last_started_epoch_ms":1,"last_stopped_epoch_ms":null,"last_run_epoch_ms":3,)"
        R"("next_retry_epoch_ms":4,"last_error":"late","last_result":null})");
    // The held-back count is the worker's own, never reported.
    delivery.last_result = audio_v3::recording::delivery::DeliveryRunSummary { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    // Cuts the reply from the last_result key to its end, so the expected text closes with two
    // braces, one for the summary and one for the snapshot around it. If the key were missing,
    // find would return npos and substr would throw.
    EXPECT_EQ(reply(delivery).substr(reply(delivery).find("\"last_result\"")),
        R"("last_result":{"scanned_recording_count":1,"heartbeat_count":2,"declared_stop_count":3,"uploaded_segment_count":4,)"
        R"("dropped_confirmed_segment_count":5,"deleted_recording_count":6,"cancelled_recording_count":7,"blocked_recording_count":8,)"
        R"("expired_residue_count":9,"retryable_error_count":10,"terminal_error_count":11}})");
    EXPECT_EQ(reply(legacy_recording::NativeRecordingSyncRunSummary { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }),
        R"({"scanned_recording_count":1,"processed_recording_count":2,"server_heartbeat_count":3,"uploaded_segment_count":4,)"
        R"("skipped_already_confirmed_segment_count":5,"declared_stop_manifest_count":6,"deleted_local_recording_count":7,)"
        R"("blocked_recording_count":8,"failed_recording_count":9,"retryable_error_count":10,"terminal_error_count":11})");
    // Six values are given but seven keys are expected: assertion_kind is not among the values set
    // here, yet it must appear between platform and reason.
    EXPECT_EQ(reply(recording_shared::RecordingPowerSnapshot { true, "linux", "recording", 7, 1, std::nullopt }),
        R"({"active":true,"platform":"linux","assertion_kind":"no_idle_system_sleep","reason":"recording","acquired_at_epoch_ms":7,)"
        R"("failure_count":1,"last_error":null})");
}

TEST(ReplyJson, LegacyCaptureAndStore)
{
    // Both optional parts are filled in, and stats has to be, because the loop below writes
    // through it. The single flag given here is fewer than the reply shows: supported, platform
    // and active are all expected.
    legacy_recording::NativeCaptureStatusSnapshot status { true, legacy_recording::NativeCaptureStreamSnapshot { "d", "D", true, 2, 48000, "f32" },
        legacy_recording::CaptureStatsSnapshot {} };
    // Each counter gets its own index as its value, so the expected text shows which slot feeds
    // which key: slot 0 gives source_sample_rate_hz 0 and slot 19 gives worker_exit_count 19.
    // Inserting or moving a counter shifts the numbers after it.
    for (std::size_t i = 0; i < legacy_recording::kCaptureCounterCount; ++i)
        status.stats->counters[i] = i;
    EXPECT_EQ(reply(status),
        R"({"supported":true,"platform":"linux","active":true,"stream":{"device_id":"d","device_name":"D","is_default_device":true,)"
        R"("channels":2,"sample_rate_hz":48000,"sample_format":"f32"},"stats":{"source_sample_rate_hz":0,"callback_count":1,)"
        R"("callback_frames":2,"queued_frames":3,"processed_buffers":4,"processed_frames":5,"source_frames_processed":6,)"
        R"("canonical_frames":7,"canonical_bytes":8,"emitted_segments":9,"emitted_segment_bytes":10,"stored_segments":11,)"
        R"("stored_segment_bytes":12,"segment_storage_error_count":13,"dropped_callbacks":14,"dropped_frames":15,)"
        R"("oversized_callbacks":16,"queue_full_count":17,"stream_error_count":18,"worker_exit_count":19,"last_error":null}})");

    legacy_recording::NativeRecordingOutboxSnapshot outbox { 1, 1, 2, {} };
    // The numbers describe one consistent case: of five expected segments, 0 to 2 are missing
    // locally and 3 and 4 are pending, two in a row. The missing range is written as the pair
    // [0,2]. An empty last_error stays an empty string, while the unset times become null.
    outbox.recordings.push_back({ "s", "r", "o", "pending_stop", 2, 640000, 3, 4, 2, { { 0, 2 } }, 5, "t1", std::nullopt, std::nullopt, "",
        true, false, false });
    EXPECT_EQ(reply(outbox),
        R"({"recording_count":1,"pending_recording_count":1,"pending_segment_count":2,"recordings":[{"session_uuid":"s",)"
        R"("recording_uuid":"r","owner_client_id":"o","local_status":"pending_stop","pending_segment_count":2,)"
        R"("pending_segment_bytes":640000,"first_pending_segment_index":3,"last_pending_segment_index":4,)"
        R"("contiguous_pending_segment_count":2,"missing_local_segment_ranges":[[0,2]],"expected_segment_count":5,)"
        R"("stop_requested_at":"t1","capture_closed_at":null,"stop_manifest_declared_at":null,"last_error":"",)"
        R"("should_upload_segments":true,"should_declare_stop_manifest":false,"needs_manual_attention":false}]})");

    namespace store = legacy_recording::store;
    // The id and recordingUuid are separate fields that both hold "r" here. The keys of this reply
    // are camelCase throughout, unlike those of the outbox above.
    store::StoredRecording recording { "r", "s", "r", "o", "active", "c", "u", "h", "", std::nullopt, "cc", 3, std::nullopt };
    EXPECT_EQ(reply(std::optional<store::StoredRecording>(recording)),
        R"({"id":"r","sessionUuid":"s","recordingUuid":"r","ownerClientId":"o","status":"active","createdAt":"c","updatedAt":"u",)"
        R"("lastHeartbeatAt":"h","lastError":"","stopRequestedAt":null,"captureClosedAt":"cc","expectedSegmentCount":3,)"
        R"("stopManifestDeclaredAt":null})");
    // An empty optional answers a bare null rather than an empty object.
    EXPECT_EQ(reply(std::optional<store::StoredRecording>()), "null");
    // Segment records mix two key styles, sessionUuid beside segment_index, and both spellings are
    // part of the form that is checked.
    store::StoredAudioSegmentMetadata metadata { "r:000001", "s", "r", 1, 2, 0, "ab", "t" };
    EXPECT_EQ(reply(std::vector { metadata }),
        R"([{"id":"r:000001","sessionUuid":"s","recordingUuid":"r","segment_index":1,"byte_size":2,"duration_ms":0,)"
        R"("checksum_sha256":"ab","createdAt":"t"}])");
    // The struct holds the metadata first and the bytes after it, but in the reply bytes stands
    // before createdAt, so the bytes cannot simply be appended to the metadata's JSON. They are
    // written as an array of numbers from 0 to 255, not as encoded text.
    EXPECT_EQ(reply(std::vector { store::StoredAudioSegment { metadata, { 0, 255 } } }),
        R"([{"id":"r:000001","sessionUuid":"s","recordingUuid":"r","segment_index":1,"byte_size":2,"duration_ms":0,)"
        R"("checksum_sha256":"ab","bytes":[0,255],"createdAt":"t"}])");
}

TEST(ReplyJson, InstallLocation)
{
    // The values are given in the order of the expected keys, and the reason codes stay a list
    // even when there is just one.
    install_location::InstallLocationStatus status { false, false, "linux", "/x/nuvra", "/x", { "linux_trash" } };
    EXPECT_EQ(reply(status),
        R"({"isSupported":false,"isDebugBuild":false,"platform":"linux","currentExe":"/x/nuvra","appPath":"/x","reasonCodes":["linux_trash"]})");
}
