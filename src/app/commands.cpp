#include "app/commands.hpp"

#include "app/managed_states.hpp"
#include "audio_v3/dictation/commands.hpp"
#include "audio_v3/microphone/input_devices.hpp"
#include "audio_v3/microphone/microphone_permission.hpp"
#include "audio_v3/microphone_check/clip_recorder.hpp"
#include "audio_v3/recording/delivery/config.hpp"
#include "audio_v3/recording/delivery/worker.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "document_export/save_export_document.hpp"
#include "recording/native_capture.hpp"
#include "recording/outbox_status.hpp"
#include "recording_shared/power_json.hpp"
#include "recording/store.hpp"
#include "recording/sync_config.hpp"
#include "recording/sync_pass.hpp"
#include "recording/sync_worker.hpp"

namespace nuvra::app {

namespace {

namespace delivery = audio_v3::recording::delivery;
namespace dictation = audio_v3::dictation;
namespace microphone = audio_v3::microphone;
namespace clip = audio_v3::microphone_check;
namespace recording = audio_v3::recording;

template<typename T>
Outcome json_outcome(std::expected<T, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    return Answer { to_json(*result) };
}

Outcome null_outcome(std::expected<void, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    return Answer { Json(nullptr) };
}

Outcome bytes_outcome(std::expected<host::Bytes, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    return Answer { std::move(*result) };
}

// Registers every body of a table, stopping at the first refusal.
std::expected<void, std::string> register_all(CommandDispatcher& d, std::initializer_list<std::pair<std::string_view, CommandBody>> bodies)
{
    for (auto const& [name, body] : bodies)
        if (auto r = d.register_command_body(name, body); !r)
            return r;
    return {};
}

std::expected<void, std::string> register_dictation(CommandDispatcher& d)
{
    auto done_to = [](Completion completion) {
        return [completion = std::make_shared<Completion>(std::move(completion))](std::expected<void, std::string> result) {
            (*completion)(null_outcome(std::move(result)));
        };
    };
    if (auto r = d.register_command_body("dictation_start", DeferredBody([done_to](CommandArgs args, Completion completion) {
            dictation::dictation_start_async(args.app(), args.shared_state<DictationCaptureManager>("state"), args.text("captureId"),
                args.optional_text("deviceId"), args.take_channel("onPcm"), done_to(std::move(completion)));
        }));
        !r)
        return r;
    return d.register_command_body("dictation_stop", DeferredBody([done_to](CommandArgs args, Completion completion) {
        dictation::dictation_stop_async(args.app(), args.shared_state<DictationCaptureManager>("state"), args.text("captureId"),
            done_to(std::move(completion)));
    }));
}

std::expected<void, std::string> register_microphone(CommandDispatcher& d)
{
    return register_all(d, {
        { "audio_v3_microphone_permission_status", [](CommandArgs&) -> Outcome { return json_outcome(microphone::audio_v3_microphone_permission_status()); } },
        { "audio_v3_microphone_permission_request", [](CommandArgs&) -> Outcome { return json_outcome(microphone::audio_v3_microphone_permission_request()); } },
        { "recording_microphone_permission_status", [](CommandArgs&) -> Outcome { return json_outcome(microphone::recording_microphone_permission_status()); } },
        { "recording_microphone_permission_request", [](CommandArgs&) -> Outcome { return json_outcome(microphone::recording_microphone_permission_request()); } },
        { "audio_v3_audio_input_devices", [](CommandArgs&) -> Outcome { return json_outcome(microphone::audio_v3_audio_input_devices()); } },
        { "recording_audio_input_devices", [](CommandArgs&) -> Outcome { return json_outcome(microphone::recording_audio_input_devices()); } },
    });
}

std::expected<void, std::string> register_clip_recorder(CommandDispatcher& d)
{
    return register_all(d, {
        { "audio_v3_clip_recorder_start", [](CommandArgs& args) -> Outcome {
             return json_outcome(clip::audio_v3_clip_recorder_start(args.state<V3ClipRecorderManager>("state"),
                 args.record("options").optional_text("device_id")));
         } },
        { "audio_v3_clip_recorder_level", [](CommandArgs& args) -> Outcome {
             return json_outcome(clip::audio_v3_clip_recorder_level(args.state<V3ClipRecorderManager>("state")));
         } },
        { "audio_v3_clip_recorder_stop", [](CommandArgs& args) -> Outcome {
             return bytes_outcome(clip::audio_v3_clip_recorder_stop(args.state<V3ClipRecorderManager>("state")));
         } },
        { "audio_v3_clip_recorder_discard", [](CommandArgs& args) -> Outcome {
             return null_outcome(clip::audio_v3_clip_recorder_discard(args.state<V3ClipRecorderManager>("state")));
         } },
    });
}

std::expected<void, std::string> register_recorder(CommandDispatcher& d)
{
    return register_all(d, {
        { "audio_v3_recorder_start", [](CommandArgs& args) -> Outcome {
             auto options = recording::read_start_options(args.record("options").json());
             if (!options)
                 return std::unexpected(options.error());
             return json_outcome(recording::audio_v3_recorder_start(args.app(), args.state<V3RecorderManager>("state"), *options));
         } },
        { "audio_v3_recorder_level", [](CommandArgs& args) -> Outcome {
             return json_outcome(recording::audio_v3_recorder_level(args.state<V3RecorderManager>("state"), args.state<ServerDisavowal>("disavowal")));
         } },
        { "audio_v3_recorder_stop", [](CommandArgs& args) -> Outcome {
             auto id = recording::audio_v3_recorder_stop(args.state<V3RecorderManager>("state"));
             if (!id)
                 return std::unexpected(id.error());
             return Answer { Json(*id) };
         } },
        { "audio_v3_recorder_cancel", [](CommandArgs& args) -> Outcome {
             auto id = recording::audio_v3_recorder_cancel(args.state<V3RecorderManager>("state"));
             if (!id)
                 return std::unexpected(id.error());
             return Answer { Json(*id) };
         } },
        { "audio_v3_recorder_list_segments", [](CommandArgs& args) -> Outcome {
             auto segments = recording::audio_v3_recorder_list_segments(args.app(), args.record("options").text("recording_id"));
             if (!segments)
                 return std::unexpected(segments.error());
             Json list = Json::array();
             for (auto const& segment : *segments)
                 list.push_back(Json { { "segment_index", segment.segment_index }, { "byte_size", segment.byte_size } });
             return Answer { std::move(list) };
         } },
        { "audio_v3_recorder_read_segment", [](CommandArgs& args) -> Outcome {
             auto options = args.record("options");
             return bytes_outcome(recording::audio_v3_recorder_read_segment(args.app(), options.text("recording_id"), options.count("segment_index")));
         } },
        { "audio_v3_recorder_discard_recording", [](CommandArgs& args) -> Outcome {
             return null_outcome(recording::audio_v3_recorder_discard_recording(
                 args.app(), args.state<V3RecorderManager>("state"), args.record("options").text("recording_id")));
         } },
        { "audio_v3_recording_set_delivery_context", [](CommandArgs& args) -> Outcome {
             auto options = args.record("options");
             return null_outcome(recording::audio_v3_recording_set_delivery_context(
                 args.app(), options.text("recording_id"), options.text("session_uuid"), options.text("client_instance_id")));
         } },
    });
}


std::expected<void, std::string> register_delivery_config(CommandDispatcher& d)
{
    if (auto r = d.register_command_body("audio_v3_delivery_configure", CommandBody([](CommandArgs& args) -> Outcome {
            auto input = delivery::decode_config_input(args.record("config").json());
            if (!input)
                return std::unexpected(input.error());
            return json_outcome(delivery::configure(args.state<ConfigManager>("state"), *input));
        }));
        !r)
        return r;
    if (auto r = d.register_command_body("audio_v3_delivery_clear", CommandBody([](CommandArgs& args) -> Outcome {
            return json_outcome(delivery::clear(args.state<ConfigManager>("state")));
        }));
        !r)
        return r;
    return register_all(d, {
        { "audio_v3_delivery_status", [](CommandArgs& args) -> Outcome { return json_outcome(delivery::status(args.state<ConfigManager>("state"))); } },
        { "audio_v3_delivery_worker_start", [](CommandArgs& args) -> Outcome {
             return json_outcome(delivery::worker_start(args.app(), args.state<DeliveryWorkerManager>("worker"),
                 args.state<ConfigManager>("config"), args.state<ServerDisavowal>("disavowal")));
         } },
        { "audio_v3_delivery_worker_stop", [](CommandArgs& args) -> Outcome { return json_outcome(delivery::worker_stop(args.state<DeliveryWorkerManager>("worker"))); } },
        { "audio_v3_delivery_worker_status", [](CommandArgs& args) -> Outcome { return json_outcome(delivery::worker_status(args.state<DeliveryWorkerManager>("worker"))); } },
    });
}

std::expected<void, std::string> register_power(CommandDispatcher& d)
{
    using namespace nuvra::recording;
    return register_all(d, {
        { "recording_power_acquire", [](CommandArgs& args) -> Outcome { return json_outcome(recording_power_acquire(args.state<RecordingPowerManager>("state"))); } },
        { "recording_power_release", [](CommandArgs& args) -> Outcome { return json_outcome(recording_power_release(args.state<RecordingPowerManager>("state"))); } },
        { "recording_power_status", [](CommandArgs& args) -> Outcome { return json_outcome(recording_power_status(args.state<RecordingPowerManager>("state"))); } },
    });
}

template<typename Items>
Outcome json_list_outcome(std::expected<Items, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    Json list = Json::array();
    for (auto const& item : *result)
        list.push_back(nuvra::recording::store::to_json(item));
    return Answer { std::move(list) };
}

std::expected<void, std::string> register_legacy_store(CommandDispatcher& d)
{
    namespace store = nuvra::recording::store;
    return register_all(d, {
        { "recording_audio_storage_prepare", [](CommandArgs& args) -> Outcome {
             auto root = store::ensure_storage_root(args.app());
             if (!root)
                 return std::unexpected(root.error());
             return Answer { Json(nullptr) };
         } },
        { "recording_audio_storage_put_recording", [](CommandArgs& args) -> Outcome {
             auto record = store::recording_from_json(args.record("recording").json());
             if (!record)
                 return std::unexpected(record.error());
             return null_outcome(store::write_recording(args.app(), *record));
         } },
        { "recording_audio_storage_get_recording", [](CommandArgs& args) -> Outcome {
             auto record = store::get_recording(args.app(), args.text("recordingUuid"));
             if (!record)
                 return std::unexpected(record.error());
             return Answer { *record ? store::to_json(**record) : Json(nullptr) };
         } },
        { "recording_audio_storage_get_all_recordings", [](CommandArgs& args) -> Outcome { return json_list_outcome(store::get_all_recordings(args.app())); } },
        { "recording_audio_storage_put_segment", [](CommandArgs& args) -> Outcome {
             auto segment = store::segment_from_json(args.record("segment").json());
             if (!segment)
                 return std::unexpected(segment.error());
             return null_outcome(store::put_segment(args.app(), *segment));
         } },
        { "recording_audio_storage_get_segments", [](CommandArgs& args) -> Outcome {
             return json_list_outcome(store::get_segments(args.app(), args.text("recordingUuid")));
         } },
        { "recording_audio_storage_get_all_segments", [](CommandArgs& args) -> Outcome { return json_list_outcome(store::get_all_segments(args.app())); } },
        // What a scan for left-behind recordings needs, without a byte of audio.
        { "recording_audio_storage_get_all_segment_metadata", [](CommandArgs& args) -> Outcome {
             return json_list_outcome(store::get_all_segment_metadata(args.app()));
         } },
        { "recording_audio_storage_delete_segment", [](CommandArgs& args) -> Outcome {
             return null_outcome(store::delete_segment(args.app(), args.text("segmentId")));
         } },
        { "recording_audio_storage_delete_recording", [](CommandArgs& args) -> Outcome {
             return null_outcome(store::delete_recording(args.app(), args.text("recordingUuid")));
         } },
        { "recording_native_outbox_status", [](CommandArgs& args) -> Outcome {
             return json_outcome(nuvra::recording::recording_native_outbox_status(args.app()));
         } },
    });
}

std::expected<void, std::string> register_legacy_capture(CommandDispatcher& d)
{
    using namespace nuvra::recording;
    return register_all(d, {
        { "recording_native_capture_start", [](CommandArgs& args) -> Outcome {
             return json_outcome(recording_native_capture_start(args.app(), args.state<NativeCaptureManager>("state"),
                 read_capture_start_options(args.optional_record("options") ? std::optional<Json>(args.optional_record("options")->json()) : std::nullopt)));
         } },
        { "recording_native_capture_stop", [](CommandArgs& args) -> Outcome {
             return json_outcome(recording_native_capture_stop(args.app(), args.state<NativeCaptureManager>("state")));
         } },
        { "recording_native_capture_status", [](CommandArgs& args) -> Outcome {
             return json_outcome(recording_native_capture_status(args.state<NativeCaptureManager>("state")));
         } },
    });
}

std::expected<void, std::string> register_legacy_sync(CommandDispatcher& d)
{
    using namespace nuvra::recording;
    if (auto r = register_all(d, {
            { "recording_native_sync_configure", [](CommandArgs& args) -> Outcome {
                 auto input = delivery::decode_config_input(args.record("config").json());
                 if (!input)
                     return std::unexpected(input.error());
                 return json_outcome(recording_native_sync_configure(args.state<NativeRecordingSyncConfigManager>("state"), *input));
             } },
            { "recording_native_sync_clear", [](CommandArgs& args) -> Outcome {
                 return json_outcome(recording_native_sync_clear(args.state<NativeRecordingSyncConfigManager>("state")));
             } },
            { "recording_native_sync_status", [](CommandArgs& args) -> Outcome {
                 return json_outcome(recording_native_sync_status(args.state<NativeRecordingSyncConfigManager>("state")));
             } },
            { "recording_native_sync_worker_start", [](CommandArgs& args) -> Outcome {
                 return json_outcome(recording_native_sync_worker_start(args.app(), args.state<NativeRecordingSyncWorkerManager>("workerState"),
                     args.state<NativeRecordingSyncConfigManager>("syncConfig")));
             } },
            { "recording_native_sync_worker_stop", [](CommandArgs& args) -> Outcome {
                 return json_outcome(recording_native_sync_worker_stop(args.state<NativeRecordingSyncWorkerManager>("workerState")));
             } },
            { "recording_native_sync_worker_status", [](CommandArgs& args) -> Outcome {
                 return json_outcome(recording_native_sync_worker_status(args.state<NativeRecordingSyncWorkerManager>("workerState")));
             } },
        });
        !r)
        return r;
    // A pass makes network requests (up to three per pending segment): it runs on the
    // runtime's blocking pool, never on the command thread, and answers when it is done.
    return d.register_command_body("recording_native_sync_worker_flush_once", DeferredBody([](CommandArgs args, Completion completion) {
        auto config = args.shared_state<NativeRecordingSyncConfigManager>("syncConfig");
        auto root = store::ensure_storage_root(args.app());
        if (!root)
            return completion(std::unexpected(root.error()));
        args.app().runtime().spawn_blocking([config, root = *root, completion = std::make_shared<Completion>(std::move(completion))] {
            auto summary = flush_once_in_root(root, *config);
            if (!summary)
                return (*completion)(std::unexpected(summary.error()));
            (*completion)(Answer { to_json(*summary) });
        });
    }));
}

std::expected<void, std::string> register_document_export(CommandDispatcher& d)
{
    // The panel is the host's (a managed state registered with the window); without one the
    // save cannot run and the task fails.
    return d.register_command_body("save_export_document", DeferredBody([](CommandArgs args, Completion completion) {
        auto raw = args.take_raw_request();
        document_export::save_export_document(args.app().runtime(), args.app().state<host::SaveDialogService>(), std::move(raw.body),
            std::move(raw.filename), [completion = std::make_shared<Completion>(std::move(completion))](document_export::SaveResult result) {
                if (!result)
                    return (*completion)(std::unexpected(std::move(result.error())));
                (*completion)(Answer { Json(*result) });
            });
    }));
}

}

std::expected<void, std::string> register_command_bodies(CommandDispatcher& dispatcher)
{
    for (auto* step : { register_delivery_config, register_dictation, register_microphone, register_clip_recorder, register_recorder,
             register_document_export, register_power, register_legacy_store, register_legacy_capture, register_legacy_sync })
        if (auto r = step(dispatcher); !r)
            return r;
    return {};
}

}
