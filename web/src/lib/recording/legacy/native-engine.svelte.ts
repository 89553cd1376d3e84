// The legacy recorder's engine in the desktop window: the native capture writes the native
// store, the native sync worker uploads it, and the machine is kept awake while it records.
import { SvelteMap } from 'svelte/reactivity';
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
	type CaptureContext,
	type CaptureStopManifest,
	type LegacyCaptureEngine,
	type LegacyRecorderPort,
	type LiveCapture,
	type RecorderPhase,
	type StartFailure,
	type StopFailure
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

class NativeLegacyEngine implements LegacyCaptureEngine {
	readonly #storage: RecordingAudioStorage;
	readonly #capture: NativeCaptureControl;
	readonly #power: PowerHold;
	readonly #sync: NativeSyncControl;
	readonly #microphones: LegacyMicrophones;
	readonly #port: LegacyRecorderPort;
	readonly #powerHolder = Symbol('legacy recording');
	#status = $state<NativeCaptureStatus | null>(null);
	#pollTimer: ReturnType<typeof setInterval> | null = null;
	// The recording the capture runs for, and what each recording of this page lost: kept for
	// the page's life, so a later capture does not make an earlier one's loss go away.
	#recordingUuid: string | null = null;
	readonly #losses = new SvelteMap<string, number>();

	constructor(deps: NativeEngineDeps, port: LegacyRecorderPort) {
		this.#storage = deps.storage;
		this.#capture = deps.capture;
		this.#power = deps.power;
		this.#sync = deps.sync;
		this.#microphones = deps.microphones;
		this.#port = port;
	}

	get capturing(): boolean {
		return this.#status?.active ?? false;
	}

	async #acquirePower(): Promise<void> {
		try {
			await this.#power.acquire(this.#powerHolder);
		} catch (error) {
			const detail = errorText(error);
			throw new DesktopRecordingPowerError(detail ? `The recording power lock failed: ${detail}` : 'The recording power lock failed.');
		}
	}

	async #releasePower(): Promise<void> {
		try {
			await this.#power.release(this.#powerHolder);
		} catch (error) {
			logFailure('power release failed', error);
		}
	}

	#setStatus(status: NativeCaptureStatus): void {
		this.#status = status;
		const lost = nativeLostSeconds(status.stats);
		if (lost > 0 && this.#recordingUuid) this.#losses.set(this.#recordingUuid, lost);
	}

	lostSecondsOf(recordingUuid: string): number {
		return this.#losses.get(recordingUuid) ?? 0;
	}

	#stopPoll(): void {
		if (this.#pollTimer !== null) clearInterval(this.#pollTimer);
		this.#pollTimer = null;
	}

	#startPoll(): void {
		this.#stopPoll();
		this.#pollTimer = setInterval(() => {
			this.#capture
				.status()
				.then((status) => {
					if (this.#pollTimer === null) return;
					this.#setStatus(status);
					if (this.#port.state.phase === 'recording' && (!status.active || isNativeCaptureUnhealthy(status)))
						this.#port.captureLost('native_capture_error');
				})
				.catch((error) => logFailure('capture status poll failed', error));
		}, CAPTURE_STATUS_POLL_MS);
	}

	/** Ends the capture and the runtimes; with discard, the local audio of the recording goes too. */
	async #cleanup(discard: boolean, recordingUuid: string | undefined): Promise<void> {
		this.#port.stopHeartbeat();
		this.#stopPoll();
		if (this.#status?.active) {
			try {
				this.#status = await this.#capture.stop();
			} catch (error) {
				logFailure('capture stop failed', error);
			}
		}
		if (discard && recordingUuid) {
			try {
				await discardLocalRecording(this.#storage, recordingUuid);
			} catch (error) {
				logFailure('local recording discard failed', error);
			}
			await this.#disconnectSync();
		}
		await this.#releasePower();
	}

	async #disconnectSync(): Promise<void> {
		try {
			await this.#sync.disconnect();
		} catch (error) {
			logFailure('native sync stop failed', error);
		}
	}

	/**
	 * After a reload the new page starts idle while the native capture of the old one may still
	 * record. Stopping it closes the old recording locally ("pending stop", audio kept) so the
	 * sync worker and recovery deliver it, and gives back the machine's power hold.
	 */
	async #stopOrphanedCapture(): Promise<void> {
		const { state } = this.#port;
		let status: NativeCaptureStatus | null;
		try {
			status = await this.#capture.status();
		} catch (error) {
			logFailure('capture status check failed', error);
			return;
		}
		// An answer without a status (a host that does not know the command) means no capture.
		if (!status?.active || state.phase !== 'idle' || state.recording) return;
		console.warn('[recording] stopping a native capture left by an earlier page');
		crumb('recording_v1_orphaned_capture_stopped', { storedSegments: status.stats?.stored_segments }, 'warning');
		try {
			await this.#capture.stop();
		} catch (error) {
			logFailure('orphaned capture stop failed', error);
			return;
		}
		// The user pressed nothing: say what happened to the capture they left running.
		this.#port.emit({ type: 'orphaned-capture-stopped', sessionUuid: null, recording: null });
		// A share taken and given back releases the native assertion unless the other path holds it.
		try {
			await this.#power.acquire(this.#powerHolder);
		} catch (error) {
			logFailure('power hold failed', error);
		}
		await this.#releasePower();
	}

	liveCapture(beat: HeartbeatStatus): LiveCapture {
		const status = this.#status;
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

	firstMount(): Promise<void> {
		return this.#stopOrphanedCapture();
	}

	async permit(): Promise<boolean> {
		try {
			return await this.#microphones.requestPermissionAndRefresh();
		} catch (error) {
			logFailure('microphone permission failed', error);
			return false;
		}
	}

	async beginCapture({ sessionUuid, recordingUuid, clientInstanceId }: CaptureContext): Promise<void> {
		await this.#acquirePower();
		const deviceId = this.#microphones.captureDeviceId;
		const status = await this.#capture.start({
			device_id: deviceId,
			storage: { session_uuid: sessionUuid, recording_uuid: recordingUuid, owner_client_id: clientInstanceId }
		});
		this.#recordingUuid = recordingUuid;
		this.#setStatus(status);
		this.#startPoll();
		this.#microphones.noteCaptureStart({
			deviceId: status.stream?.device_id ?? deviceId,
			label: status.stream?.device_name ?? '',
			usedFallback: false
		});
	}

	beginDelivery(): Promise<void> {
		return this.#sync.connect();
	}

	classifyStartError(error: unknown): StartFailure {
		return classifyNativeStartError(error);
	}

	abortStart(recordingUuid: string): Promise<void> {
		return this.#cleanup(true, recordingUuid);
	}

	heartbeatLost(): void {
		const { state } = this.#port;
		this.#port.syncHeartbeatStatus();
		// The capture goes on: the audio is safe in the local store and the worker delivers it later.
		state.phase = this.#status?.active ? 'recording' : 'unhealthy';
		state.lastFailureReason = 'connection_lost';
		crumb('recording_v1_heartbeat_lost', { recordingUuid: state.recording?.uuid, captureActive: this.#status?.active ?? false }, 'warning');
		this.#port.emit({ type: 'heartbeat-lost', sessionUuid: state.sessionUuid, recording: state.recording });
	}

	serviceStopRequested(): void {
		const { state } = this.#port;
		const recording = state.recording;
		if (recording) this.#port.updated('interrupted', recording);
		// The phase changes at once so that no automatic stop starts while the capture winds down.
		state.phase = 'unhealthy';
		state.lastFailureReason = 'interrupted';
		void this.#cleanup(false, recording?.uuid).then(() => {
			this.#port.emit({ type: 'recording-interrupted', sessionUuid: state.sessionUuid, recording: state.recording });
		});
	}

	async closeCapture({ recordingUuid }: CaptureContext, requestStop: () => void): Promise<CaptureStopManifest> {
		this.#stopPoll();
		requestStop();
		const before = this.#status;
		const after = await this.#capture.stop();
		// An idle answer carries no counters; the last ones seen still describe this capture.
		const status = after.stats ? after : { ...after, stats: before?.stats ?? null };
		this.#setStatus(status);
		const stats = status.stats;
		const local = await this.#storage.getRecording(recordingUuid);
		return {
			capture_closed_at: local?.captureClosedAt ?? this.#port.iso(),
			// Without a local count, the emitted count covers every index the capture produced,
			// including one whose write failed.
			segment_count: local?.expectedSegmentCount ?? stats?.emitted_segments ?? stats?.stored_segments ?? 0
		};
	}

	async stopDeclared({ sessionUuid, recordingUuid, clientInstanceId }: CaptureContext): Promise<void> {
		await markStopManifestDeclared(this.#storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, this.#port.iso());
		try {
			await this.#sync.flush();
		} catch (error) {
			logFailure('native sync pass failed', error);
		}
		if ((await this.#storage.getSegments(recordingUuid)).length === 0) {
			await this.#storage.deleteRecording(recordingUuid);
			await this.#disconnectSync();
		}
	}

	stopFailed(error: unknown): { phase: RecorderPhase; reason: Exclude<StopFailure, 'stop'> } {
		return { phase: 'unhealthy', reason: classifyNativeStopError(error) };
	}

	stopSettled(): Promise<void> {
		return this.#releasePower();
	}

	discard(recordingUuid: string): Promise<void> {
		return this.#cleanup(true, recordingUuid);
	}
}

export function createNativeLegacyEngine(deps: NativeEngineDeps, port: LegacyRecorderPort): LegacyCaptureEngine {
	return new NativeLegacyEngine(deps, port);
}
