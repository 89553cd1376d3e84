// Scripted stand-ins for the engine's tests: the service, the native capture writing the native
// store, the sync worker and the microphones.
import { vi } from 'vitest';
import type { LegacyMicrophones } from '$lib/recording/legacy/microphones.svelte';
import type { NativeSyncControl } from '$lib/recording/legacy/native-sync';
import type { NativeCaptureOptions, NativeCaptureStatus } from '$lib/recording/legacy/native';
import { RecordingServiceError, type LegacyRecording, type LegacyRecordingService } from '$lib/recording/legacy/service';
import { segmentId, type RecordingAudioStorage, type StoredAudioSegment, type StoredRecording } from '$lib/recording/legacy/storage';
import { markPendingStop, markActive } from '$lib/recording/legacy/markers';
import { captureStats } from '../../support/native-commands';

/** The native store's behaviour in memory, in the host's order. */
export function memoryStorage(): RecordingAudioStorage & {
	recordings: Map<string, StoredRecording>;
	segments: Map<string, StoredAudioSegment>;
} {
	const recordings = new Map<string, StoredRecording>();
	const segments = new Map<string, StoredAudioSegment>();
	const sorted = () =>
		[...segments.values()].sort((a, b) => a.recordingUuid.localeCompare(b.recordingUuid) || a.segment_index - b.segment_index);
	return {
		recordings,
		segments,
		async prepare() {},
		async putSegment(s) {
			segments.set(s.id, s);
		},
		async deleteSegment(id) {
			segments.delete(id);
		},
		async getSegments(uuid) {
			return sorted().filter((s) => s.recordingUuid === uuid);
		},
		getAllSegments: async () => sorted(),
		async getRecording(uuid) {
			return recordings.get(uuid);
		},
		getAllRecordings: async () => [...recordings.values()],
		async putRecording(r) {
			recordings.set(r.recordingUuid, { ...r });
		},
		async deleteRecording(uuid) {
			recordings.delete(uuid);
			for (const s of [...segments.values()]) if (s.recordingUuid === uuid) segments.delete(s.id);
		}
	};
}

export const serviceRecording = (uuid: string, over: Partial<LegacyRecording> = {}): LegacyRecording => ({
	uuid,
	status: 'recording',
	started_at: new Date(Date.now()).toISOString(),
	last_heartbeat_at: new Date(Date.now()).toISOString(),
	lease_expires_at: new Date(Date.now() + 30_000).toISOString(),
	lease_state: 'active',
	...over
});

export const refusal = (status: number, code: string, message = code) => new RecordingServiceError(message, status, code);

type Script = {
	[K in keyof LegacyRecordingService]?: (...args: Parameters<LegacyRecordingService[K]>) => ReturnType<LegacyRecordingService[K]>;
};

/** Answers like a healthy service unless the script says otherwise; records every call. */
export function scriptedService(script: Script = {}) {
	const calls: { op: keyof LegacyRecordingService; args: unknown[] }[] = [];
	let created = 0;
	const defaults: Required<Script> = {
		create: async () => serviceRecording(`rec-${++created}`, { status: 'starting' }),
		confirm: async (uuid) => serviceRecording(uuid),
		heartbeat: async (uuid) => ({ recording: serviceRecording(uuid), should_continue: true }),
		stopRequest: async (uuid) => serviceRecording(uuid, { status: 'stop_requested' }),
		stop: async (uuid) => serviceRecording(uuid, { status: 'stopping' }),
		cancel: async (uuid) => serviceRecording(uuid, { status: 'cancelled' })
	};
	const service = {} as LegacyRecordingService;
	for (const op of Object.keys(defaults) as (keyof LegacyRecordingService)[]) {
		(service as unknown as Record<string, unknown>)[op] = (...args: unknown[]) => {
			calls.push({ op, args });
			return ((script[op] ?? defaults[op]) as (...a: unknown[]) => unknown)(...args);
		};
	}
	return { service, calls, of: (op: keyof LegacyRecordingService) => calls.filter((c) => c.op === op) };
}

const idle = (): NativeCaptureStatus => ({ supported: true, platform: 'linux', active: false, stream: null, stats: null });

/**
 * The native capture as the engine sees it: start writes the "active" record, `emit` stores
 * segments, stop closes the record as "pending stop" with the emitted count.
 */
export function fakeCapture(storage: RecordingAudioStorage, options: { startError?: unknown } = {}) {
	let current: NativeCaptureStatus = idle();
	let target: NativeCaptureOptions['storage'] | undefined;
	const stats = () => current.stats!;
	const control = {
		start: vi.fn(async (opts: NativeCaptureOptions) => {
			if (options.startError !== undefined) throw options.startError;
			if (current.active) throw 'Native recording capture is already active.';
			target = opts.storage;
			if (target)
				await markActive(
					storage,
					{ sessionUuid: target.session_uuid, recordingUuid: target.recording_uuid, ownerClientId: target.owner_client_id },
					new Date().toISOString()
				);
			current = {
				supported: true,
				platform: 'linux',
				active: true,
				stream: {
					device_id: opts.device_id ?? 'default-id',
					device_name: 'Desk microphone',
					is_default_device: !opts.device_id,
					channels: 2,
					sample_rate_hz: 48000,
					sample_format: 'f32'
				},
				stats: captureStats({ source_sample_rate_hz: 48000 })
			};
			return current;
		}),
		stop: vi.fn(async () => {
			if (current.active && target) {
				await markPendingStop(
					storage,
					{ sessionUuid: target.session_uuid, recordingUuid: target.recording_uuid, ownerClientId: target.owner_client_id },
					new Date().toISOString(),
					{
						expectedSegmentCount: stats().emitted_segments,
						captureClosedAt: new Date().toISOString()
					}
				);
			}
			current = idle();
			return current;
		}),
		status: vi.fn(async () => current)
	};
	return {
		control,
		get current() {
			return current;
		},
		/** Stores `count` ten-second segments, as the capture worker does. */
		async emit(count: number, options: { failIndex?: number } = {}) {
			for (let i = 0; i < count; i++) {
				const index = stats().emitted_segments;
				stats().emitted_segments += 1;
				stats().canonical_frames += 160_000;
				stats().callback_count += 500;
				if (index === options.failIndex) {
					stats().segment_storage_error_count += 1;
					continue;
				}
				stats().stored_segments += 1;
				await storage.putSegment({
					id: segmentId(target!.recording_uuid, index),
					sessionUuid: target!.session_uuid,
					recordingUuid: target!.recording_uuid,
					segment_index: index,
					byte_size: 2,
					duration_ms: 10_000,
					checksum_sha256: '0'.repeat(64),
					bytes: new ArrayBuffer(2),
					createdAt: new Date().toISOString()
				});
			}
		},
		/** A capture a previous page left running. */
		leaveRunning(opts: NativeCaptureOptions) {
			return control.start(opts);
		},
		break(error: string) {
			stats().last_error = error;
		}
	};
}

export function fakeSync() {
	const calls: string[] = [];
	const control: NativeSyncControl = {
		connect: async () => void calls.push('connect'),
		disconnect: async () => void calls.push('disconnect'),
		flush: async () => void calls.push('flush')
	};
	return { control, calls };
}

export function fakeMicrophones(granted = true): LegacyMicrophones & { notes: string[] } {
	const notes: string[] = [];
	return {
		notes,
		devices: [],
		selectedValue: '__nuvra_default_microphone__',
		captureDeviceId: null,
		preferredDeviceLabel: '',
		preferredUnavailable: false,
		status: 'ready',
		permissionStatus: granted ? 'granted' : 'denied',
		errorName: null,
		lastUsedDeviceLabel: '',
		lastFallbackLabel: '',
		refresh: async () => true,
		requestPermissionAndRefresh: async () => granted,
		prepareForSelection: async () => granted,
		watchDeviceChanges: () => () => {},
		noteCaptureStart: ({ label }) => void notes.push(`start:${label}`),
		noteCaptureError: (error) => void notes.push(`error:${String((error as Error)?.message ?? error)}`)
	};
}
