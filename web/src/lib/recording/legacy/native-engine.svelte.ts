// The legacy recorder's engine in the desktop window: the native capture writes the native
// store, the native sync worker uploads it, and the machine is kept awake while it records.
import type { HeartbeatStatus } from './heartbeat';
import { markStopManifestDeclared } from './markers';
import { isNativeCaptureUnhealthy, nativeLostSeconds, type NativeCaptureOptions, type NativeCaptureStatus } from './native';
import type { NativeSyncControl } from './native-sync';
import { discardLocalRecording, type RecordingAudioStorage } from './storage';
import type { LegacyMicrophones } from './microphones.svelte';
import { classifyNativeStartError, classifyNativeStopError, DesktopRecordingPowerError, errorText } from './errors';
import {
	IDLE_LIVE_CAPTURE,
	logRecordingFailure as logFailure,
	recordingCrumb as crumb,
	type LegacyCaptureEngine,
	type LegacyRecorderPort,
	type LiveCapture
} from './engine';

export const CAPTURE_STATUS_POLL_MS = 1000;

export interface NativeCaptureControl {
	start(options: NativeCaptureOptions): Promise<NativeCaptureStatus>;
	stop(): Promise<NativeCaptureStatus>;
	status(): Promise<NativeCaptureStatus>;
}

export interface PowerHold {
	acquire(holder: symbol): Promise<void>;
	release(holder: symbol): Promise<void>;
}

export interface NativeEngineDeps {
	storage: RecordingAudioStorage;
	capture: NativeCaptureControl;
	power: PowerHold;
	sync: NativeSyncControl;
	microphones: LegacyMicrophones;
}

export function createNativeLegacyEngine(deps: NativeEngineDeps, port: LegacyRecorderPort): LegacyCaptureEngine {
	const { storage, capture, power, sync, microphones } = deps;
	const { state } = port;
	const powerHolder = Symbol('legacy recording');
	const native = $state({ status: null as NativeCaptureStatus | null });
	let pollTimer: ReturnType<typeof setInterval> | null = null;

	async function acquirePower(): Promise<void> {
		try {
			await power.acquire(powerHolder);
		} catch (error) {
			const detail = errorText(error);
			throw new DesktopRecordingPowerError(detail ? `The recording power lock failed: ${detail}` : 'The recording power lock failed.');
		}
	}

	async function releasePower(): Promise<void> {
		try {
			await power.release(powerHolder);
		} catch (error) {
			logFailure('power release failed', error);
		}
	}

	function stopPoll(): void {
		if (pollTimer !== null) clearInterval(pollTimer);
		pollTimer = null;
	}

	function startPoll(): void {
		stopPoll();
		pollTimer = setInterval(() => {
			capture
				.status()
				.then((status) => {
					if (pollTimer === null) return;
					native.status = status;
					if (state.phase === 'recording' && (!status.active || isNativeCaptureUnhealthy(status))) port.captureLost('native_capture_error');
				})
				.catch((error) => logFailure('capture status poll failed', error));
		}, CAPTURE_STATUS_POLL_MS);
	}

	/** Ends the capture and the runtimes; with discard, the local audio of the recording goes too. */
	async function cleanup(discard: boolean, recordingUuid: string | undefined): Promise<void> {
		port.stopHeartbeat();
		stopPoll();
		if (native.status?.active) {
			try {
				native.status = await capture.stop();
			} catch (error) {
				logFailure('capture stop failed', error);
			}
		}
		if (discard && recordingUuid) {
			try {
				await discardLocalRecording(storage, recordingUuid);
			} catch (error) {
				logFailure('local recording discard failed', error);
			}
			await disconnectSync();
		}
		await releasePower();
	}

	async function disconnectSync(): Promise<void> {
		try {
			await sync.disconnect();
		} catch (error) {
			logFailure('native sync stop failed', error);
		}
	}

	/**
	 * After a reload the new page starts idle while the native capture of the old one may still
	 * record. Stopping it closes the old recording locally ("pending stop", audio kept) so the
	 * sync worker and recovery deliver it, and gives back the machine's power hold.
	 */
	async function stopOrphanedCapture(): Promise<void> {
		let status: NativeCaptureStatus | null;
		try {
			status = await capture.status();
		} catch (error) {
			logFailure('capture status check failed', error);
			return;
		}
		// An answer without a status (a host that does not know the command) means no capture.
		if (!status?.active || state.phase !== 'idle' || state.recording) return;
		console.warn('[recording] stopping a native capture left by an earlier page');
		crumb('recording_v1_orphaned_capture_stopped', { storedSegments: status.stats?.stored_segments }, 'warning');
		try {
			await capture.stop();
		} catch (error) {
			logFailure('orphaned capture stop failed', error);
			return;
		}
		// The user pressed nothing: say what happened to the capture they left running.
		port.emit({ type: 'orphaned-capture-stopped', sessionUuid: null, recording: null });
		// A share taken and given back releases the native assertion unless the other path holds it.
		try {
			await power.acquire(powerHolder);
		} catch (error) {
			logFailure('power hold failed', error);
		}
		await releasePower();
	}

	function liveCapture(beat: HeartbeatStatus): LiveCapture {
		const status = native.status;
		const nativeUnhealthy = isNativeCaptureUnhealthy(status);
		const captureRuntime: HeartbeatStatus = status?.active ? (nativeUnhealthy ? 'unhealthy' : 'live') : 'idle';
		const runtimeStatus: HeartbeatStatus =
			captureRuntime === 'unhealthy' || beat === 'unhealthy' ? 'unhealthy' : captureRuntime === 'live' || beat === 'live' ? 'live' : 'idle';
		if (!status?.active) return { ...IDLE_LIVE_CAPTURE, runtimeStatus };
		const stats = status.stats;
		return {
			...IDLE_LIVE_CAPTURE,
			isRecording: true,
			duration: Math.floor((stats?.canonical_frames ?? 0) / 16000),
			deviceLabel: status.stream?.device_name ?? '',
			hasReceivedSignal: (stats?.callback_count ?? 0) > 0 || (stats?.canonical_frames ?? 0) > 0,
			lostSeconds: nativeLostSeconds(stats),
			runtimeStatus
		};
	}

	return {
		get capturing() {
			return native.status?.active ?? false;
		},
		liveCapture,
		firstMount: () => stopOrphanedCapture(),
		async permit() {
			try {
				return await microphones.requestPermissionAndRefresh();
			} catch (error) {
				logFailure('microphone permission failed', error);
				return false;
			}
		},
		async beginCapture({ sessionUuid, recordingUuid, clientInstanceId }) {
			await acquirePower();
			const deviceId = microphones.captureDeviceId;
			const status = await capture.start({
				device_id: deviceId,
				storage: { session_uuid: sessionUuid, recording_uuid: recordingUuid, owner_client_id: clientInstanceId }
			});
			native.status = status;
			startPoll();
			microphones.noteCaptureStart({
				deviceId: status.stream?.device_id ?? deviceId,
				label: status.stream?.device_name ?? '',
				usedFallback: false
			});
		},
		beginDelivery: () => sync.connect(),
		classifyStartError: classifyNativeStartError,
		abortStart: (recordingUuid) => cleanup(true, recordingUuid),
		heartbeatLost() {
			port.syncHeartbeatStatus();
			// The capture goes on: the audio is safe in the local store and the worker delivers it later.
			state.phase = native.status?.active ? 'recording' : 'unhealthy';
			state.lastFailureReason = 'connection_lost';
			crumb(
				'recording_v1_heartbeat_lost',
				{ recordingUuid: state.recording?.uuid, captureActive: native.status?.active ?? false },
				'warning'
			);
			port.emit({ type: 'heartbeat-lost', sessionUuid: state.sessionUuid, recording: state.recording });
		},
		serviceStopRequested() {
			const recording = state.recording;
			if (recording) port.updated('interrupted', recording);
			// The phase changes at once so that no automatic stop starts while the capture winds down.
			state.phase = 'unhealthy';
			state.lastFailureReason = 'interrupted';
			void cleanup(false, recording?.uuid).then(() => {
				port.emit({ type: 'recording-interrupted', sessionUuid: state.sessionUuid, recording: state.recording });
			});
		},
		async closeCapture({ recordingUuid }, requestStop) {
			stopPoll();
			requestStop();
			const before = native.status;
			const after = await capture.stop();
			// An idle answer carries no counters; the last ones seen still describe this capture.
			native.status = after.stats ? after : { ...after, stats: before?.stats ?? null };
			const stats = native.status.stats;
			const local = await storage.getRecording(recordingUuid);
			return {
				capture_closed_at: local?.captureClosedAt ?? port.iso(),
				// Without a local count, the emitted count covers every index the capture produced,
				// including one whose write failed.
				segment_count: local?.expectedSegmentCount ?? stats?.emitted_segments ?? stats?.stored_segments ?? 0
			};
		},
		async stopDeclared({ sessionUuid, recordingUuid, clientInstanceId }) {
			await markStopManifestDeclared(storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, port.iso());
			try {
				await sync.flush();
			} catch (error) {
				logFailure('native sync pass failed', error);
			}
			if ((await storage.getSegments(recordingUuid)).length === 0) {
				await storage.deleteRecording(recordingUuid);
				await disconnectSync();
			}
		},
		stopFailed: (error) => ({ phase: 'unhealthy', reason: classifyNativeStopError(error) }),
		stopSettled: () => releasePower(),
		discard: (recordingUuid) => cleanup(true, recordingUuid)
	};
}
