// Generated from the native command table. Do not edit: change the command's definition in
// src/app/commands/, then run `build/nuvra-commands --typescript > <this file>`.

import type { Channel } from './host';

export interface V3ClipRecorderStartOptions {
	device_id?: string | null;
}

export interface V3RecorderStartOptions {
	recording_id: string;
	device_id?: string | null;
}

export interface V3SegmentListOptions {
	recording_id: string;
}

export interface V3SegmentReadOptions {
	recording_id: string;
	segment_index: number;
}

export interface V3DiscardRecordingOptions {
	recording_id: string;
}

export interface V3SetDeliveryContextOptions {
	recording_id: string;
	session_uuid: string;
	client_instance_id: string;
}

export interface ConfigInput {
	api_base_url: string;
	session_token: string;
	desktop_version: string;
}

export interface StoredRecording {
	id: string;
	sessionUuid: string;
	recordingUuid: string;
	ownerClientId: string;
	status: string;
	createdAt: string;
	updatedAt: string;
	lastHeartbeatAt: string;
	lastError: string;
	stopRequestedAt?: string | null;
	captureClosedAt?: string | null;
	expectedSegmentCount?: number | null;
	stopManifestDeclaredAt?: string | null;
}

export interface StoredAudioSegment {
	id: string;
	sessionUuid: string;
	recordingUuid: string;
	segment_index: number;
	byte_size: number;
	duration_ms: number;
	checksum_sha256: string;
	bytes: number[];
	createdAt: string;
}

export interface NativeCaptureStorageOptions {
	session_uuid: string;
	recording_uuid: string;
	owner_client_id: string;
}

export interface NativeCaptureStartOptions {
	device_id?: string | null;
	storage?: NativeCaptureStorageOptions | null;
}

export interface NativeRecordingSyncConfigInput {
	api_base_url: string;
	session_token: string;
	desktop_version: string;
}

/**
 * Every application command: the payload the page sends and the value it gets back.
 * Each comment gives the command's mode, the parameters it reads in order (injected ones
 * included) and its reply.
 */
export interface NativeCommands {
	/** async(app, state=DictationCaptureManager, captureId:text, deviceId:text?, onPcm:channel) -> null */
	dictation_start: { args: { captureId: string; deviceId?: string | null; onPcm: Channel<never> }; result: null };
	/** async(app, state=DictationCaptureManager, captureId:text) -> null */
	dictation_stop: { args: { captureId: string }; result: null };
	/** sync(state=DictationCaptureManager, active:bool) -> null */
	dictation_set_active: { args: { active: boolean }; result: null };
	/** sync() -> json */
	audio_v3_microphone_permission_status: { args: Record<string, never>; result: unknown };
	/** sync() -> json */
	audio_v3_microphone_permission_request: { args: Record<string, never>; result: unknown };
	/** sync() -> json; not called by the page */
	recording_microphone_permission_status: { args: Record<string, never>; result: unknown };
	/** sync() -> json */
	recording_microphone_permission_request: { args: Record<string, never>; result: unknown };
	/** sync() -> json */
	audio_v3_audio_input_devices: { args: Record<string, never>; result: unknown };
	/** sync() -> json */
	recording_audio_input_devices: { args: Record<string, never>; result: unknown };
	/** sync(state=V3ClipRecorderManager, options:V3ClipRecorderStartOptions) -> json */
	audio_v3_clip_recorder_start: { args: { options: V3ClipRecorderStartOptions }; result: unknown };
	/** sync(state=V3ClipRecorderManager) -> json */
	audio_v3_clip_recorder_level: { args: Record<string, never>; result: unknown };
	/** sync(state=V3ClipRecorderManager) -> bytes */
	audio_v3_clip_recorder_stop: { args: Record<string, never>; result: ArrayBuffer };
	/** sync(state=V3ClipRecorderManager) -> null */
	audio_v3_clip_recorder_discard: { args: Record<string, never>; result: null };
	/** sync(app, state=V3RecorderManager, options:V3RecorderStartOptions) -> json */
	audio_v3_recorder_start: { args: { options: V3RecorderStartOptions }; result: unknown };
	/** sync(state=V3RecorderManager, disavowal=ServerDisavowal) -> json */
	audio_v3_recorder_level: { args: Record<string, never>; result: unknown };
	/** sync(state=V3RecorderManager) -> json */
	audio_v3_recorder_stop: { args: Record<string, never>; result: string };
	/** sync(state=V3RecorderManager) -> json */
	audio_v3_recorder_cancel: { args: Record<string, never>; result: string };
	/** sync(app, options:V3SegmentListOptions) -> json; not called by the page */
	audio_v3_recorder_list_segments: { args: { options: V3SegmentListOptions }; result: { segment_index: number; byte_size: number }[] };
	/** sync(app, options:V3SegmentReadOptions) -> bytes; not called by the page */
	audio_v3_recorder_read_segment: { args: { options: V3SegmentReadOptions }; result: ArrayBuffer };
	/** sync(app, state=V3RecorderManager, options:V3DiscardRecordingOptions) -> null */
	audio_v3_recorder_discard_recording: { args: { options: V3DiscardRecordingOptions }; result: null };
	/** sync(app, options:V3SetDeliveryContextOptions) -> null */
	audio_v3_recording_set_delivery_context: { args: { options: V3SetDeliveryContextOptions }; result: null };
	/** sync(state=ConfigManager, config:ConfigInput) -> json */
	audio_v3_delivery_configure: { args: { config: ConfigInput }; result: unknown };
	/** sync(state=ConfigManager) -> json */
	audio_v3_delivery_clear: { args: Record<string, never>; result: unknown };
	/** sync(state=ConfigManager) -> json; not called by the page */
	audio_v3_delivery_status: { args: Record<string, never>; result: unknown };
	/** sync(app, worker=DeliveryWorkerManager, config=ConfigManager, disavowal=ServerDisavowal) -> json */
	audio_v3_delivery_worker_start: { args: Record<string, never>; result: unknown };
	/** sync(worker=DeliveryWorkerManager) -> json; not called by the page */
	audio_v3_delivery_worker_stop: { args: Record<string, never>; result: unknown };
	/** sync(worker=DeliveryWorkerManager) -> json; not called by the page */
	audio_v3_delivery_worker_status: { args: Record<string, never>; result: unknown };
	/** sync(app) -> null */
	recording_audio_storage_prepare: { args: Record<string, never>; result: null };
	/** sync(app, recording:StoredRecording) -> null */
	recording_audio_storage_put_recording: { args: { recording: StoredRecording }; result: null };
	/** sync(app, recordingUuid:text) -> json */
	recording_audio_storage_get_recording: { args: { recordingUuid: string }; result: StoredRecording | null };
	/** sync(app) -> json */
	recording_audio_storage_get_all_recordings: { args: Record<string, never>; result: StoredRecording[] };
	/** sync(app, recordingUuid:text) -> null */
	recording_audio_storage_delete_recording: { args: { recordingUuid: string }; result: null };
	/** sync(app, segment:StoredAudioSegment) -> null */
	recording_audio_storage_put_segment: { args: { segment: StoredAudioSegment }; result: null };
	/** sync(app, recordingUuid:text) -> json */
	recording_audio_storage_get_segments: { args: { recordingUuid: string }; result: StoredAudioSegment[] };
	/** sync(app) -> json */
	recording_audio_storage_get_all_segments: { args: Record<string, never>; result: StoredAudioSegment[] };
	/** sync(app) -> json */
	recording_audio_storage_get_all_segment_metadata: { args: Record<string, never>; result: Omit<StoredAudioSegment, 'bytes'>[] };
	/** sync(app, segmentId:text) -> null */
	recording_audio_storage_delete_segment: { args: { segmentId: string }; result: null };
	/** sync(app, state=NativeCaptureManager, options:NativeCaptureStartOptions?) -> json */
	recording_native_capture_start: { args: { options?: NativeCaptureStartOptions | null }; result: unknown };
	/** sync(app, state=NativeCaptureManager) -> json */
	recording_native_capture_stop: { args: Record<string, never>; result: unknown };
	/** sync(state=NativeCaptureManager) -> json */
	recording_native_capture_status: { args: Record<string, never>; result: unknown };
	/** sync(app) -> json; not called by the page */
	recording_native_outbox_status: { args: Record<string, never>; result: unknown };
	/** sync(state=NativeRecordingSyncConfigManager, config:NativeRecordingSyncConfigInput) -> json */
	recording_native_sync_configure: { args: { config: NativeRecordingSyncConfigInput }; result: unknown };
	/** sync(state=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_clear: { args: Record<string, never>; result: unknown };
	/** sync(state=NativeRecordingSyncConfigManager) -> json; not called by the page */
	recording_native_sync_status: { args: Record<string, never>; result: unknown };
	/** sync(app, workerState=NativeRecordingSyncWorkerManager, syncConfig=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_worker_start: { args: Record<string, never>; result: unknown };
	/** sync(workerState=NativeRecordingSyncWorkerManager) -> json */
	recording_native_sync_worker_stop: { args: Record<string, never>; result: unknown };
	/** sync(workerState=NativeRecordingSyncWorkerManager) -> json; not called by the page */
	recording_native_sync_worker_status: { args: Record<string, never>; result: unknown };
	/** async(app, syncConfig=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_worker_flush_once: { args: Record<string, never>; result: unknown };
	/** sync(state=RecordingPowerManager) -> json */
	recording_power_acquire: { args: Record<string, never>; result: unknown };
	/** sync(state=RecordingPowerManager) -> json */
	recording_power_release: { args: Record<string, never>; result: unknown };
	/** sync(state=RecordingPowerManager) -> json; not called by the page */
	recording_power_status: { args: Record<string, never>; result: unknown };
	/** sync() -> json */
	get_install_location_status: { args: Record<string, never>; result: unknown };
	/** async(app, raw) -> json */
	save_export_document: { args: ArrayBuffer | Uint8Array; result: boolean };
}

export type NativeCommandName = keyof NativeCommands;
