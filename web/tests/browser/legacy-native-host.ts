// The legacy recording path's native side as the fake desktop host answers it: the capture
// (its status counts audio as time passes, as the capture worker does), the native store it
// writes, the power assertion, the sync worker's commands and the microphones. A journey can
// make a command fail and read what was called.

export interface LegacyNativeHost {
	answer(cmd: string, args: unknown): unknown;
	/** Makes the command answer with this error text (a rejection) until cleared. */
	fail(cmd: string, error: string | null): void;
	readonly calls: string[];
	readonly recordings: Map<string, Record<string, unknown>>;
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

export function legacyNativeHost(): LegacyNativeHost {
	const calls: string[] = [];
	const failures = new Map<string, string>();
	const recordings = new Map<string, Record<string, unknown>>();
	let capture: {
		startedAt: number;
		deviceId: string;
		storage: { session_uuid: string; recording_uuid: string; owner_client_id: string };
	} | null = null;
	let powerHeld = false;
	let droppedFrames = 0;

	const idle = () => ({ supported: true, platform: 'linux', active: false, stream: null, stats: null });
	const status = () => {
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
			stats: {
				source_sample_rate_hz: 48000,
				dropped_frames: droppedFrames,
				callback_count: Math.floor(frames / 480),
				canonical_frames: frames,
				emitted_segments: 0,
				stored_segments: 0,
				segment_storage_error_count: 0,
				stream_error_count: 0,
				worker_exit_count: 0,
				last_error: null
			}
		};
	};
	const record = (storage: NonNullable<typeof capture>['storage'], fields: Record<string, unknown>) => {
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

	const commands: Record<string, (args: any) => unknown> = {
		audio_v3_audio_input_devices: () => ({ supported: true, platform: 'linux', devices: [DEVICE], skipped_device_errors: [] }),
		recording_audio_input_devices: () => ({ supported: true, platform: 'linux', devices: [DEVICE], skipped_device_errors: [] }),
		audio_v3_microphone_permission_status: () => ({
			supported: true,
			platform: 'linux',
			status: 'granted',
			granted: true,
			can_prompt: false
		}),
		audio_v3_microphone_permission_request: () => ({
			supported: true,
			platform: 'linux',
			status: 'granted',
			granted: true,
			can_prompt: false
		}),
		recording_microphone_permission_request: () => ({
			supported: true,
			platform: 'linux',
			status: 'granted',
			granted: true,
			can_prompt: false
		}),
		recording_native_capture_status: () => status(),
		recording_native_capture_start: (args) => {
			if (capture) throw 'Native recording capture is already active.';
			const storage = args.options.storage;
			capture = { startedAt: Date.now(), deviceId: args.options.device_id ?? DEVICE.id, storage };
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
			return { active: true };
		},
		recording_power_release: () => {
			powerHeld = false;
			return { active: false };
		},
		recording_native_sync_configure: () => ({ configured: true }),
		recording_native_sync_clear: () => null,
		recording_native_sync_worker_start: () => ({ active: true }),
		recording_native_sync_worker_stop: () => ({ active: false }),
		recording_native_sync_worker_flush_once: () => null,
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
			const command = commands[cmd];
			if (!command) return undefined;
			calls.push(cmd);
			// A binding that throws rejects the page's call with the thrown error's text.
			const failure = failures.get(cmd);
			if (failure !== undefined) throw new Error(failure);
			try {
				return command(args);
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
