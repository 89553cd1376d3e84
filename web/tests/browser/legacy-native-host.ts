// The legacy recording path's native side as the fake desktop host answers it: the capture
// (its status counts audio as time passes, as the capture worker does), the native store it
// writes, the power assertion, the sync worker's commands and the microphones. A journey can
// make a command fail and read what was called. Its answers are typed by the native command
// table, so they have the shapes the real host sends.
import type {
	AudioInputDevicesSnapshot,
	ConfigSnapshot,
	MicrophonePermissionSnapshot,
	NativeCaptureStatusSnapshot,
	NativeRecordingSyncWorkerSnapshot,
	RecordingPowerSnapshot,
	StoredRecording
} from '$lib/desktop/host';
import { answerNative, captureStats, type NativeAnswers } from '../support/native-commands';

export interface LegacyNativeHost {
	answer(cmd: string, args: unknown): unknown;
	/** Makes the command answer with this error text (a rejection) until cleared. */
	fail(cmd: string, error: string | null): void;
	readonly calls: string[];
	readonly recordings: Map<string, StoredRecording>;
	readonly powerHeld: boolean;
	/** The running capture drops this many frames at the source's rate (a writer that fell behind). */
	drop(frames: number): void;
}

const DEVICE = {
	id: 'pulse:desk-mic',
	name: 'Desk microphone',
	is_default: true,
	default_config: { channels: 1, sample_rate_hz: 48000, sample_format: 'f32' },
	default_config_error: null,
	supported_configs: []
};
const DEVICES: AudioInputDevicesSnapshot = { supported: true, platform: 'linux', devices: [DEVICE], skipped_device_errors: [] };
const GRANTED: MicrophonePermissionSnapshot = { supported: true, platform: 'linux', status: 'granted', granted: true, can_prompt: false };
const power = (active: boolean): RecordingPowerSnapshot => ({
	active,
	platform: 'linux',
	assertion_kind: 'no_idle_system_sleep',
	reason: active ? 'recording' : null,
	acquired_at_epoch_ms: active ? Date.now() : null,
	failure_count: 0,
	last_error: null
});
const syncConfig = (configured: boolean): ConfigSnapshot => ({
	configured,
	api_base_url: null,
	desktop_version: null,
	session_token_present: configured,
	configured_at_epoch_ms: null
});
const syncWorker = (active: boolean): NativeRecordingSyncWorkerSnapshot => ({
	active,
	stop_requested: !active,
	last_started_epoch_ms: null,
	last_stopped_epoch_ms: null,
	last_run_epoch_ms: null,
	next_retry_epoch_ms: null,
	last_error: null,
	last_result: null
});

export function legacyNativeHost(): LegacyNativeHost {
	const calls: string[] = [];
	const failures = new Map<string, string>();
	const recordings = new Map<string, StoredRecording>();
	let capture: {
		startedAt: number;
		deviceId: string;
		storage: { session_uuid: string; recording_uuid: string; owner_client_id: string };
	} | null = null;
	let powerHeld = false;
	let droppedFrames = 0;

	const idle = (): NativeCaptureStatusSnapshot => ({ supported: true, platform: 'linux', active: false, stream: null, stats: null });
	const status = (): NativeCaptureStatusSnapshot => {
		if (!capture) return idle();
		const frames = Math.floor(((Date.now() - capture.startedAt) / 1000) * 16000);
		return {
			supported: true,
			platform: 'linux',
			active: true,
			stream: {
				device_id: capture.deviceId,
				device_name: DEVICE.name,
				is_default_device: true,
				channels: 1,
				sample_rate_hz: 48000,
				sample_format: 'f32'
			},
			stats: captureStats({
				source_sample_rate_hz: 48000,
				dropped_frames: droppedFrames,
				callback_count: Math.floor(frames / 480),
				canonical_frames: frames
			})
		};
	};
	const record = (storage: NonNullable<typeof capture>['storage'], fields: Partial<StoredRecording>) => {
		const now = new Date().toISOString();
		const previous = recordings.get(storage.recording_uuid);
		recordings.set(storage.recording_uuid, {
			id: storage.recording_uuid,
			sessionUuid: storage.session_uuid,
			recordingUuid: storage.recording_uuid,
			ownerClientId: storage.owner_client_id,
			status: 'active',
			createdAt: previous?.createdAt ?? now,
			updatedAt: now,
			lastHeartbeatAt: now,
			lastError: '',
			stopRequestedAt: null,
			captureClosedAt: null,
			expectedSegmentCount: null,
			stopManifestDeclaredAt: null,
			...previous,
			...fields
		});
	};

	const commands: NativeAnswers = {
		audio_v3_audio_input_devices: DEVICES,
		recording_audio_input_devices: DEVICES,
		audio_v3_microphone_permission_status: GRANTED,
		audio_v3_microphone_permission_request: GRANTED,
		recording_microphone_permission_request: GRANTED,
		recording_native_capture_status: () => status(),
		recording_native_capture_start: (args) => {
			if (capture) throw 'Native recording capture is already active.';
			const storage = args.options?.storage;
			if (!storage) throw 'The page starts a native capture with its storage.';
			capture = { startedAt: Date.now(), deviceId: args.options?.device_id ?? DEVICE.id, storage };
			droppedFrames = 0;
			record(storage, { status: 'active' });
			return status();
		},
		recording_native_capture_stop: () => {
			if (capture) record(capture.storage, { status: 'pending_stop', expectedSegmentCount: 0, captureClosedAt: new Date().toISOString() });
			capture = null;
			return idle();
		},
		recording_power_acquire: () => {
			powerHeld = true;
			return power(true);
		},
		recording_power_release: () => {
			powerHeld = false;
			return power(false);
		},
		recording_native_sync_configure: () => syncConfig(true),
		recording_native_sync_clear: () => syncConfig(false),
		recording_native_sync_worker_start: () => syncWorker(true),
		recording_native_sync_worker_stop: () => syncWorker(false),
		recording_native_sync_worker_flush_once: () => ({
			scanned_recording_count: recordings.size,
			processed_recording_count: 0,
			server_heartbeat_count: 0,
			uploaded_segment_count: 0,
			skipped_already_confirmed_segment_count: 0,
			declared_stop_manifest_count: 0,
			deleted_local_recording_count: 0,
			blocked_recording_count: 0,
			failed_recording_count: 0,
			retryable_error_count: 0,
			terminal_error_count: 0
		}),
		recording_audio_storage_prepare: () => null,
		recording_audio_storage_get_recording: (args) => recordings.get(args.recordingUuid) ?? null,
		recording_audio_storage_get_all_recordings: () => [...recordings.values()],
		recording_audio_storage_put_recording: (args) => (recordings.set(args.recording.recordingUuid, args.recording), null),
		recording_audio_storage_delete_recording: (args) => (recordings.delete(args.recordingUuid), null),
		recording_audio_storage_get_segments: () => [],
		recording_audio_storage_get_all_segments: () => [],
		recording_audio_storage_get_all_segment_metadata: () => [],
		recording_audio_storage_delete_segment: () => null
	};

	return {
		answer(cmd, args) {
			if (!Object.hasOwn(commands, cmd)) return undefined;
			calls.push(cmd);
			// A binding that throws rejects the page's call with the thrown error's text.
			const failure = failures.get(cmd);
			if (failure !== undefined) throw new Error(failure);
			try {
				return answerNative(commands, cmd, args);
			} catch (error) {
				throw error instanceof Error ? error : new Error(String(error));
			}
		},
		fail(cmd, error) {
			if (error === null) failures.delete(cmd);
			else failures.set(cmd, error);
		},
		drop(frames) {
			droppedFrames += frames;
		},
		calls,
		recordings,
		get powerHeld() {
			return powerHeld;
		}
	};
}
