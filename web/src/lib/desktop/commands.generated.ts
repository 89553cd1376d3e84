// Generated from the native command table, the host's events and its namespaces' commands. Do
// not edit: change the definition (src/app/commands/, src/app/host_events.hpp, a namespace's
// table), then run `build/nuvra-commands --typescript`, which writes this file.

import type { Channel, HostEvent } from './host';

export interface DictationMessage {
	type: string;
	samples?: (number | null)[];
	sampleRate?: number;
	level?: number | null;
	code?: string;
}

export interface MicrophonePermissionSnapshot {
	supported: boolean;
	platform: string;
	status: string;
	granted: boolean;
	can_prompt: boolean;
}

export interface AudioInputConfigSnapshot {
	channels: number;
	sample_rate_hz: number;
	sample_format: string;
}

export interface AudioInputConfigRangeSnapshot {
	channels: number;
	min_sample_rate_hz: number;
	max_sample_rate_hz: number;
	sample_format: string;
}

export interface AudioInputDeviceSnapshot {
	id: string;
	name: string;
	is_default: boolean;
	default_config: AudioInputConfigSnapshot | null;
	default_config_error: string | null;
	supported_configs: AudioInputConfigRangeSnapshot[];
}

export interface AudioInputDevicesSnapshot {
	supported: boolean;
	platform: string;
	devices: AudioInputDeviceSnapshot[];
	skipped_device_errors: string[];
}

export interface V3ClipRecorderStartOptions {
	device_id?: string | null;
}

export interface V3ClipRecorderStatus {
	active: boolean;
	level: number;
}

export interface V3RecorderStartOptions {
	recording_id: string;
	device_id?: string | null;
}

export interface V3RecorderStatus {
	active: boolean;
	level: number;
	capture_lost: boolean;
	server_invalidated: boolean;
	storage_failing: boolean;
	service_unreachable: boolean;
	lost_seconds: number;
}

export interface V3SegmentListOptions {
	recording_id: string;
}

export interface SegmentFile {
	segment_index: number;
	byte_size: number;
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

export interface ConfigSnapshot {
	configured: boolean;
	api_base_url: string | null;
	desktop_version: string | null;
	session_token_present: boolean;
	configured_at_epoch_ms: number | null;
}

export interface DeliveryRunSummary {
	scanned_recording_count: number;
	heartbeat_count: number;
	declared_stop_count: number;
	uploaded_segment_count: number;
	dropped_confirmed_segment_count: number;
	deleted_recording_count: number;
	cancelled_recording_count: number;
	blocked_recording_count: number;
	expired_residue_count: number;
	retryable_error_count: number;
	terminal_error_count: number;
}

export interface DeliveryWorkerSnapshot {
	active: boolean;
	stop_requested: boolean;
	last_started_epoch_ms: number | null;
	last_stopped_epoch_ms: number | null;
	last_run_epoch_ms: number | null;
	next_retry_epoch_ms: number | null;
	last_error: string | null;
	last_result: DeliveryRunSummary | null;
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
	stopRequestedAt: string | null;
	captureClosedAt: string | null;
	expectedSegmentCount: number | null;
	stopManifestDeclaredAt: string | null;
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

export interface StoredAudioSegmentMetadata {
	id: string;
	sessionUuid: string;
	recordingUuid: string;
	segment_index: number;
	byte_size: number;
	duration_ms: number;
	checksum_sha256: string;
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

export interface NativeCaptureStreamSnapshot {
	device_id: string;
	device_name: string;
	is_default_device: boolean;
	channels: number;
	sample_rate_hz: number;
	sample_format: string;
}

export interface CaptureStatsSnapshot {
	source_sample_rate_hz: number;
	callback_count: number;
	callback_frames: number;
	queued_frames: number;
	processed_buffers: number;
	processed_frames: number;
	source_frames_processed: number;
	canonical_frames: number;
	canonical_bytes: number;
	emitted_segments: number;
	emitted_segment_bytes: number;
	stored_segments: number;
	stored_segment_bytes: number;
	segment_storage_error_count: number;
	dropped_callbacks: number;
	dropped_frames: number;
	oversized_callbacks: number;
	queue_full_count: number;
	stream_error_count: number;
	worker_exit_count: number;
	last_error: string | null;
}

export interface NativeCaptureStatusSnapshot {
	supported: boolean;
	platform: string;
	active: boolean;
	stream: NativeCaptureStreamSnapshot | null;
	stats: CaptureStatsSnapshot | null;
}

export interface NativeRecordingOutboxItemSnapshot {
	session_uuid: string;
	recording_uuid: string;
	owner_client_id: string;
	local_status: string;
	pending_segment_count: number;
	pending_segment_bytes: number;
	first_pending_segment_index: number | null;
	last_pending_segment_index: number | null;
	contiguous_pending_segment_count: number;
	missing_local_segment_ranges: [number, number][];
	expected_segment_count: number | null;
	stop_requested_at: string | null;
	capture_closed_at: string | null;
	stop_manifest_declared_at: string | null;
	last_error: string;
	should_upload_segments: boolean;
	should_declare_stop_manifest: boolean;
	needs_manual_attention: boolean;
}

export interface NativeRecordingOutboxSnapshot {
	recording_count: number;
	pending_recording_count: number;
	pending_segment_count: number;
	recordings: NativeRecordingOutboxItemSnapshot[];
}

export interface NativeRecordingSyncConfigInput {
	api_base_url: string;
	session_token: string;
	desktop_version: string;
}

export interface NativeRecordingSyncRunSummary {
	scanned_recording_count: number;
	processed_recording_count: number;
	server_heartbeat_count: number;
	uploaded_segment_count: number;
	skipped_already_confirmed_segment_count: number;
	declared_stop_manifest_count: number;
	deleted_local_recording_count: number;
	blocked_recording_count: number;
	failed_recording_count: number;
	retryable_error_count: number;
	terminal_error_count: number;
}

export interface NativeRecordingSyncWorkerSnapshot {
	active: boolean;
	stop_requested: boolean;
	last_started_epoch_ms: number | null;
	last_stopped_epoch_ms: number | null;
	last_run_epoch_ms: number | null;
	next_retry_epoch_ms: number | null;
	last_error: string | null;
	last_result: NativeRecordingSyncRunSummary | null;
}

export interface RecordingPowerSnapshot {
	active: boolean;
	platform: string;
	assertion_kind: string;
	reason: string | null;
	acquired_at_epoch_ms: number | null;
	failure_count: number;
	last_error: string | null;
}

export interface InstallLocationStatus {
	isSupported: boolean;
	isDebugBuild: boolean;
	platform: string;
	currentExe: string;
	appPath: string | null;
	reasonCodes: string[];
}

export interface RecorderLevelCrossing {
	level: number;
	ago_ms: number;
}

export interface RecorderStatusMessage {
	recording_id: string;
	status?: V3RecorderStatus;
	crossings?: RecorderLevelCrossing[];
	error?: string;
}

export interface KeyringUnlockWait {
	waiting: boolean;
}

export interface WindowCloseRequest {
}

export interface FoundUpdate {
	rid: number;
	currentVersion: string;
	version: string;
	date: string | null;
	body: string;
}

export interface UpdateDownloadData {
	contentLength?: number | null;
	chunkLength?: number;
}

export interface UpdateDownloadMessage {
	event: string;
	data?: UpdateDownloadData;
}

export interface GoogleCallbackPage {
	locale: string;
	title: string;
	message: string;
}

export interface GoogleIdentity {
	clientId: string;
	idToken: string;
}

/**
 * Every application command: the payload the page sends and the value it gets back.
 * Each comment gives the command's mode, the parameters it reads in order (injected ones
 * included) and its reply.
 */
export interface NativeCommands {
	/** async(app, state=DictationCaptureManager, captureId:text, deviceId:text?, onPcm:channel) -> null */
	dictation_start: { args: { captureId: string; deviceId?: string | null; onPcm: Channel<DictationMessage> }; result: null };
	/** async(app, state=DictationCaptureManager, captureId:text) -> null */
	dictation_stop: { args: { captureId: string }; result: null };
	/** sync(state=DictationCaptureManager, active:bool) -> null */
	dictation_set_active: { args: { active: boolean }; result: null };
	/** sync() -> json */
	audio_v3_microphone_permission_status: { args: Record<string, never>; result: MicrophonePermissionSnapshot };
	/** sync() -> json */
	audio_v3_microphone_permission_request: { args: Record<string, never>; result: MicrophonePermissionSnapshot };
	/** sync() -> json; not called by the page */
	recording_microphone_permission_status: { args: Record<string, never>; result: MicrophonePermissionSnapshot };
	/** sync() -> json */
	recording_microphone_permission_request: { args: Record<string, never>; result: MicrophonePermissionSnapshot };
	/** sync() -> json */
	audio_v3_audio_input_devices: { args: Record<string, never>; result: AudioInputDevicesSnapshot };
	/** sync() -> json */
	recording_audio_input_devices: { args: Record<string, never>; result: AudioInputDevicesSnapshot };
	/** sync(state=V3ClipRecorderManager, options:V3ClipRecorderStartOptions) -> json */
	audio_v3_clip_recorder_start: { args: { options: V3ClipRecorderStartOptions }; result: V3ClipRecorderStatus };
	/** sync(state=V3ClipRecorderManager) -> json */
	audio_v3_clip_recorder_level: { args: Record<string, never>; result: V3ClipRecorderStatus };
	/** sync(state=V3ClipRecorderManager) -> bytes */
	audio_v3_clip_recorder_stop: { args: Record<string, never>; result: ArrayBuffer };
	/** sync(state=V3ClipRecorderManager) -> null */
	audio_v3_clip_recorder_discard: { args: Record<string, never>; result: null };
	/** sync(app, state=V3RecorderManager, options:V3RecorderStartOptions) -> json */
	audio_v3_recorder_start: { args: { options: V3RecorderStartOptions }; result: V3RecorderStatus };
	/** sync(state=V3RecorderManager, disavowal=ServerDisavowal) -> json */
	audio_v3_recorder_level: { args: Record<string, never>; result: V3RecorderStatus };
	/** sync(state=V3RecorderManager, shown:bool) -> null */
	audio_v3_recorder_show_level: { args: { shown: boolean }; result: null };
	/** sync(state=V3RecorderManager) -> json */
	audio_v3_recorder_stop: { args: Record<string, never>; result: string };
	/** sync(state=V3RecorderManager) -> json */
	audio_v3_recorder_cancel: { args: Record<string, never>; result: string };
	/** sync(app, options:V3SegmentListOptions) -> json; not called by the page */
	audio_v3_recorder_list_segments: { args: { options: V3SegmentListOptions }; result: SegmentFile[] };
	/** sync(app, options:V3SegmentReadOptions) -> bytes; not called by the page */
	audio_v3_recorder_read_segment: { args: { options: V3SegmentReadOptions }; result: ArrayBuffer };
	/** sync(app, state=V3RecorderManager, options:V3DiscardRecordingOptions) -> null */
	audio_v3_recorder_discard_recording: { args: { options: V3DiscardRecordingOptions }; result: null };
	/** sync(app, options:V3SetDeliveryContextOptions) -> null */
	audio_v3_recording_set_delivery_context: { args: { options: V3SetDeliveryContextOptions }; result: null };
	/** sync(state=ConfigManager, config:ConfigInput) -> json */
	audio_v3_delivery_configure: { args: { config: ConfigInput }; result: ConfigSnapshot };
	/** sync(state=ConfigManager) -> json */
	audio_v3_delivery_clear: { args: Record<string, never>; result: ConfigSnapshot };
	/** sync(state=ConfigManager) -> json; not called by the page */
	audio_v3_delivery_status: { args: Record<string, never>; result: ConfigSnapshot };
	/** sync(app, worker=DeliveryWorkerManager, config=ConfigManager, disavowal=ServerDisavowal) -> json */
	audio_v3_delivery_worker_start: { args: Record<string, never>; result: DeliveryWorkerSnapshot };
	/** sync(worker=DeliveryWorkerManager) -> json; not called by the page */
	audio_v3_delivery_worker_stop: { args: Record<string, never>; result: DeliveryWorkerSnapshot };
	/** sync(worker=DeliveryWorkerManager) -> json; not called by the page */
	audio_v3_delivery_worker_status: { args: Record<string, never>; result: DeliveryWorkerSnapshot };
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
	recording_audio_storage_get_all_segment_metadata: { args: Record<string, never>; result: StoredAudioSegmentMetadata[] };
	/** sync(app, segmentId:text) -> null */
	recording_audio_storage_delete_segment: { args: { segmentId: string }; result: null };
	/** sync(app, state=NativeCaptureManager, options:NativeCaptureStartOptions?) -> json */
	recording_native_capture_start: { args: { options?: NativeCaptureStartOptions | null }; result: NativeCaptureStatusSnapshot };
	/** sync(app, state=NativeCaptureManager) -> json */
	recording_native_capture_stop: { args: Record<string, never>; result: NativeCaptureStatusSnapshot };
	/** sync(state=NativeCaptureManager) -> json */
	recording_native_capture_status: { args: Record<string, never>; result: NativeCaptureStatusSnapshot };
	/** sync(app) -> json; not called by the page */
	recording_native_outbox_status: { args: Record<string, never>; result: NativeRecordingOutboxSnapshot };
	/** sync(state=NativeRecordingSyncConfigManager, config:NativeRecordingSyncConfigInput) -> json */
	recording_native_sync_configure: { args: { config: NativeRecordingSyncConfigInput }; result: ConfigSnapshot };
	/** sync(state=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_clear: { args: Record<string, never>; result: ConfigSnapshot };
	/** sync(state=NativeRecordingSyncConfigManager) -> json; not called by the page */
	recording_native_sync_status: { args: Record<string, never>; result: ConfigSnapshot };
	/** sync(app, workerState=NativeRecordingSyncWorkerManager, syncConfig=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_worker_start: { args: Record<string, never>; result: NativeRecordingSyncWorkerSnapshot };
	/** sync(workerState=NativeRecordingSyncWorkerManager) -> json */
	recording_native_sync_worker_stop: { args: Record<string, never>; result: NativeRecordingSyncWorkerSnapshot };
	/** sync(workerState=NativeRecordingSyncWorkerManager) -> json; not called by the page */
	recording_native_sync_worker_status: { args: Record<string, never>; result: NativeRecordingSyncWorkerSnapshot };
	/** async(app, syncConfig=NativeRecordingSyncConfigManager) -> json */
	recording_native_sync_worker_flush_once: { args: Record<string, never>; result: NativeRecordingSyncRunSummary };
	/** sync(state=RecordingPowerManager) -> json */
	recording_power_acquire: { args: Record<string, never>; result: RecordingPowerSnapshot };
	/** sync(state=RecordingPowerManager) -> json */
	recording_power_release: { args: Record<string, never>; result: RecordingPowerSnapshot };
	/** sync(state=RecordingPowerManager) -> json; not called by the page */
	recording_power_status: { args: Record<string, never>; result: RecordingPowerSnapshot };
	/** sync() -> json */
	get_install_location_status: { args: Record<string, never>; result: InstallLocationStatus };
	/** async(app, raw) -> json */
	save_export_document: { args: ArrayBuffer | Uint8Array; result: boolean };
}

export type NativeCommandName = keyof NativeCommands;

/** Every event the host sends the page, with its payload. */
export interface HostEvents {
	'audio-v3:recorder-status': RecorderStatusMessage;
	'session-store:unlock-wait': KeyringUnlockWait;
	'window:close-requested': WindowCloseRequest;
	'window:focus': null;
	'window:blur': null;
}

/** Every host-namespace command the page may call: its payload and its reply. */
export interface HostCommands {
	'plugin:accessibility|announce': { args: { text: string }; result: null };
	'plugin:app|version': { args: Record<string, never>; result: string };
	'plugin:app|name': { args: Record<string, never>; result: string };
	'plugin:app|identifier': { args: Record<string, never>; result: string };
	'plugin:app|bundle_type': { args: Record<string, never>; result: null };
	'plugin:app|supports_multiple_windows': { args: Record<string, never>; result: boolean };
	'plugin:dialog|message': { args: { message: string; title?: string | null; kind?: 'info' | 'warning' | 'error' | null; buttons?: 'Ok' | 'YesNo' | { OkCancelCustom: string[] } | null }; result: string | null };
	'plugin:event|listen': { args: { event: string; handler: Channel<HostEvent> }; result: number };
	'plugin:event|unlisten': { args: { event: string; eventId: number }; result: null };
	'plugin:opener|open_url': { args: { url: string; with?: string | null }; result: null };
	'plugin:process|exit': { args: { code?: number | null }; result: null };
	'plugin:process|restart': { args: Record<string, never>; result: null };
	'plugin:window|destroy': { args: { label?: string | null }; result: null };
	'plugin:window|close': { args: { label?: string | null }; result: null };
	'plugin:window|set_focus': { args: { label?: string | null }; result: null };
	'plugin:window|show': { args: { label?: string | null }; result: null };
	'plugin:window|unminimize': { args: { label?: string | null }; result: null };
	'plugin:updater|check': { args: { timeout?: number | null }; result: FoundUpdate | null };
	'plugin:updater|download': { args: { rid: number; onEvent: Channel<UpdateDownloadMessage> }; result: number };
	'plugin:updater|download_and_install': { args: { rid: number; onEvent: Channel<UpdateDownloadMessage> }; result: null };
	'plugin:updater|install': { args: { rid: number; bytesRid: number }; result: null };
	'plugin:resources|close': { args: { rid: number }; result: null };
	'plugin:session-store|session_credentials_store': { args: { apiOrigin: string; token?: string | null }; result: null };
	'plugin:session-store|session_credentials_load': { args: { apiOrigin: string }; result: string | null };
	'plugin:google-oauth|google_oauth_start': { args: { attemptId: string; clientId: string; apiOrigin: string; callbackPage: GoogleCallbackPage }; result: null };
	'plugin:google-oauth|google_oauth_wait': { args: { attemptId: string }; result: GoogleIdentity };
	'plugin:google-oauth|google_oauth_cancel': { args: { attemptId: string }; result: null };
}

export type HostCommandName = keyof HostCommands;
