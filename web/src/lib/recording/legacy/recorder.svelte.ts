// The legacy path's recorder: one recording as the service sees it (create, confirm, heartbeat,
// stop manifest or cancel) over a capture engine that stores the audio locally first. In the
// desktop window the native engine captures and the native sync worker uploads; in a browser
// the page's own engine does both. The engine is chosen once, by the window.
import { isDesktopShell } from '$lib/env';
import { acquireRecordingPowerLock, releaseRecordingPowerLock } from '$lib/recording/shared/power';
import { registerTestHook } from '$lib/testing/test-hooks';
import { captureState, type LegacyPathCapture } from '$lib/recording/shared/capture-state.svelte';
import { createHeartbeatRuntime, type HeartbeatStatus } from './heartbeat';
import { getNativeRecordingCaptureStatus, startNativeRecordingCapture, stopNativeRecordingCapture } from './native';
import { createNativeSyncControl } from './native-sync';
import {
	legacyRecordingService,
	RecordingServiceError,
	TerminalSegmentRecoveryError,
	type LegacyRecording,
	type LegacyRecordingService
} from './service';
import { getRecordingAudioStorage, type RecordingAudioStorage } from './storage';
import { createLegacyMicrophones, type LegacyMicrophones } from './microphones.svelte';
import { createNativeLegacyEngine, type NativeEngineDeps } from './native-engine.svelte';
import { createBrowserLegacyEngine, type BrowserEngineDeps } from './browser-engine.svelte';
import {
	logRecordingFailure as logFailure,
	recordingCrumb as crumb,
	type CancelFailure,
	type CaptureContext,
	type FailureReason,
	type LegacyCaptureEngine,
	type LegacyRecorderPort,
	type LegacyRecorderState,
	type LegacyRecordingEvent,
	type RecorderPhase,
	type RecorderResult,
	type StartFailure,
	type StopFailure,
	type UpdateSource,
	type LiveCapture
} from './engine';

export interface LegacyRecorderDeps extends NativeEngineDeps, BrowserEngineDeps {
	service: LegacyRecordingService;
	storage: RecordingAudioStorage;
	/** True in the desktop window (native capture and sync); false in a browser, where the page captures and uploads. */
	desktop: boolean;
	now?: () => number;
	randomUuid?: () => string;
	/** Publishes the capture for the shell's guards (update checks, upgrade redirect, activity); tests may leave it out. */
	publish?: (value: LegacyPathCapture) => void;
}

function v4FromBytes(bytes: Uint8Array): string {
	bytes[6] = (bytes[6] & 0x0f) | 0x40;
	bytes[8] = (bytes[8] & 0x3f) | 0x80;
	const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
	return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function randomRecordingUuid(
	source: (Pick<Crypto, 'getRandomValues'> & { randomUUID?: () => string }) | undefined = globalThis.crypto
): string {
	if (typeof source?.randomUUID === 'function') return source.randomUUID();
	if (typeof source?.getRandomValues !== 'function') throw new Error('crypto.getRandomValues is required to create recording ids.');
	return v4FromBytes(source.getRandomValues(new Uint8Array(16)));
}

/** `run` once at a time: a call while one runs gets the running one's answer. */
function joinRunning<T>(run: () => Promise<T>): () => Promise<T> {
	let running: Promise<T> | null = null;
	return () =>
		(running ??= run().finally(() => {
			running = null;
		}));
}

const BUSY_PHASES: readonly RecorderPhase[] = ['starting', 'stopping', 'canceling'];

/**
 * The reactive fields are the page's view of the recording; only the recorder and its engine
 * write them. What is worked out from them is a getter, not a `$derived`: the page's one
 * recorder outlives the component that first asks for it, and a `$derived` made under that
 * component would stop following its fields once the component is gone.
 */
class LegacyRecorder implements LegacyRecorderState {
	phase = $state<RecorderPhase>('idle');
	sessionUuid = $state<string | null>(null);
	recording = $state<LegacyRecording | null>(null);
	lastFailureReason = $state<FailureReason | null>(null);
	heartbeatStatus = $state<HeartbeatStatus>('idle');
	readonly microphones: LegacyMicrophones;

	readonly #now: () => number;
	readonly #newUuid: () => string;
	readonly #service: LegacyRecordingService;
	readonly #heartbeat: ReturnType<typeof createHeartbeatRuntime>;
	readonly #engine: LegacyCaptureEngine;
	#clientInstanceId: string | null = null;
	#idempotencyKey: string | null = null;
	#pendingAutoStop: Promise<void> | null = null;
	#mounts = 0;
	#stopWatching: (() => void) | null = null;
	#orphanCheck: Promise<void> | null = null;
	readonly #listeners = new Set<(event: LegacyRecordingEvent) => void>();

	constructor(deps: LegacyRecorderDeps) {
		this.#now = deps.now ?? Date.now;
		this.#newUuid = deps.randomUuid ?? (() => randomRecordingUuid());
		this.#service = deps.service;
		this.microphones = deps.microphones;
		this.#heartbeat = createHeartbeatRuntime(this.#now);
		const port: LegacyRecorderPort = {
			state: this,
			updated: (source, recording) => this.#updated(source, recording),
			emit: (event) => this.#emit(event),
			stopHeartbeat: () => this.#stopHeartbeat(),
			syncHeartbeatStatus: () => this.#syncHeartbeatStatus(),
			captureLost: (reason) => void this.#captureLost(reason),
			iso: () => this.#iso()
		};
		this.#engine = deps.desktop ? createNativeLegacyEngine(deps, port) : createBrowserLegacyEngine(deps, port);

		// The page's one recorder lives as long as the page: its publication is never torn down.
		const publish = deps.publish;
		if (publish) {
			$effect.root(() => {
				$effect(() =>
					publish({
						phase: this.phase,
						isRecording: this.liveCapture.isRecording,
						hasActiveCapture: this.hasActiveCapture,
						sessionUuid: this.sessionUuid
					})
				);
			});
		}
	}

	get clientInstanceId(): string {
		return (this.#clientInstanceId ??= this.#newUuid());
	}
	get liveCapture(): LiveCapture {
		return this.#engine.liveCapture(this.heartbeatStatus);
	}
	/** Seconds of audio a recording of this page lost, for the page's life; null when none. */
	lostSecondsOf(recordingUuid: string): number | null {
		const seconds = this.#engine.lostSecondsOf?.(recordingUuid) ?? 0;
		return seconds > 0 ? seconds : null;
	}
	get actionPending(): boolean {
		return BUSY_PHASES.includes(this.phase);
	}
	get hasActiveCapture(): boolean {
		return this.phase === 'recording' || BUSY_PHASES.includes(this.phase);
	}
	get canStop(): boolean {
		return this.phase === 'recording' && this.liveCapture.isRecording;
	}
	get canCancel(): boolean {
		return this.recording !== null && this.phase !== 'idle' && !BUSY_PHASES.includes(this.phase);
	}

	#iso(): string {
		return new Date(this.#now()).toISOString();
	}

	#emit(event: LegacyRecordingEvent): void {
		for (const listener of [...this.#listeners]) {
			try {
				listener(event);
			} catch (error) {
				console.error('[recording] event listener failed:', error);
			}
		}
	}

	#updated(source: UpdateSource, recording: LegacyRecording): void {
		this.recording = recording;
		this.#emit({ type: 'recording-updated', source, sessionUuid: this.sessionUuid, recording });
	}

	#syncHeartbeatStatus(): void {
		this.heartbeatStatus = this.#heartbeat.status;
	}

	#stopHeartbeat(): void {
		this.#heartbeat.stop();
		this.#syncHeartbeatStatus();
	}

	#captureLost(reason: string): Promise<void> {
		if (this.#pendingAutoStop) return this.#pendingAutoStop;
		if (this.phase !== 'recording') return Promise.resolve();
		crumb('recording_v1_capture_lost', { recordingUuid: this.recording?.uuid, reason }, 'warning');
		this.#emit({ type: 'recording-capture-lost', reason, sessionUuid: this.sessionUuid, recording: this.recording });
		this.#pendingAutoStop = this.stop()
			.then((result) => {
				if (!result.ok)
					this.#emit({
						type: 'recording-capture-stop-failed',
						reason,
						sessionUuid: this.sessionUuid,
						recording: this.recording,
						error: result.error
					});
			})
			.finally(() => {
				this.#pendingAutoStop = null;
			});
		return this.#pendingAutoStop;
	}

	#toIdle(clearRecording: boolean): void {
		this.phase = 'idle';
		this.sessionUuid = null;
		if (clearRecording) this.recording = null;
	}

	// ---- Start ----

	// The service's recording for this start. Only an answer that says nothing was kept frees
	// the idempotency key; without an answer the service may have created the recording, and
	// the retry must find it.
	async #createRecording(sessionUuid: string, key: string, cid: string): Promise<RecorderResult<StartFailure>> {
		try {
			return { ok: true, recording: await this.#service.create(sessionUuid, { idempotencyKey: key, clientInstanceId: cid }) };
		} catch (error) {
			const code = error instanceof RecordingServiceError ? error.code : undefined;
			if (error instanceof RecordingServiceError && code !== 'server_error') this.#idempotencyKey = null;
			this.#toIdle(true);
			return { ok: false, reason: code === 'conflict' ? 'already_active' : 'start', error };
		}
	}

	async start({ sessionUuid }: { sessionUuid: string }): Promise<RecorderResult<StartFailure>> {
		if (this.phase !== 'idle') return { ok: false, reason: 'already_active', recording: this.recording ?? undefined };
		if (this.#orphanCheck) await this.#orphanCheck;
		if (this.phase !== 'idle') return { ok: false, reason: 'already_active', recording: this.recording ?? undefined };
		const service = this.#service;
		const engine = this.#engine;
		this.#idempotencyKey ??= this.#newUuid();
		const key = this.#idempotencyKey;
		const cid = this.clientInstanceId;
		this.phase = 'starting';
		this.sessionUuid = sessionUuid;
		this.recording = null;
		this.lastFailureReason = null;

		if (!(await engine.permit())) {
			this.#toIdle(true);
			return { ok: false, reason: 'microphone' };
		}

		const made = await this.#createRecording(sessionUuid, key, cid);
		if (!made.ok) return made;
		const created = made.recording;
		const context: CaptureContext = { sessionUuid, recordingUuid: created.uuid, clientInstanceId: cid };

		this.#updated('start', created);
		try {
			await engine.beginCapture(context);
			const confirmed = await service.confirm(created.uuid, cid);
			this.#updated('confirm', confirmed);
			await engine.beginDelivery();
			this.#heartbeat.start(confirmed, cid, {
				beat: (uuid, id) => service.heartbeat(uuid, id),
				onRecording: (recording) => this.#updated('heartbeat', recording),
				onLost: () => engine.heartbeatLost(),
				onStopRequested: () => engine.serviceStopRequested()
			});
			this.#syncHeartbeatStatus();
			this.phase = 'recording';
			this.#idempotencyKey = null;
			crumb('recording_v1_started', { recordingUuid: confirmed.uuid });
			void this.microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
			return { ok: true, recording: confirmed };
		} catch (error) {
			const reason = engine.classifyStartError(error);
			crumb('recording_v1_start_failed', { recordingUuid: created.uuid, reason }, 'warning');
			if (reason === 'microphone') this.microphones.noteCaptureError(error);
			this.#stopHeartbeat();
			await engine.abortStart(created.uuid);
			let cancelled: LegacyRecording | undefined;
			try {
				cancelled = await service.cancel(created.uuid, cid);
				this.#updated('setup_cancel', cancelled);
				this.#idempotencyKey = null;
			} catch (cancelError) {
				logFailure('setup cancel failed', cancelError);
			}
			this.#toIdle(true);
			return { ok: false, reason, recording: cancelled, error };
		}
	}

	// ---- Stop ----

	/** A stop asked for while one runs (the user's and an automatic one) joins it. */
	readonly stop = joinRunning(() => this.#runStop());

	async #runStop(): Promise<RecorderResult<StopFailure>> {
		const recording = this.recording;
		if (!recording || !this.sessionUuid || this.phase === 'idle') return { ok: false, reason: 'stop', recording: recording ?? undefined };
		const service = this.#service;
		const engine = this.#engine;
		const uuid = recording.uuid;
		const cid = this.clientInstanceId;
		const context: CaptureContext = { sessionUuid: this.sessionUuid, recordingUuid: uuid, clientInstanceId: cid };
		this.phase = 'stopping';
		this.lastFailureReason = null;
		this.#stopHeartbeat();

		const requestStop = () =>
			service
				.stopRequest(uuid, cid)
				.then((answer) => {
					if (answer && typeof answer === 'object' && this.phase === 'stopping' && this.recording?.uuid === uuid)
						this.#updated('stop', answer);
				})
				.catch((error) => logFailure('stop request failed', error));

		try {
			const manifest = await engine.closeCapture(context, () => void requestStop());
			const declared = await service.stop(uuid, { client_instance_id: cid, ...manifest });
			await engine.stopDeclared(context);
			this.#updated('stop', declared);
			this.#idempotencyKey = null;
			crumb('recording_v1_stopped', { recordingUuid: uuid, segmentCount: manifest.segment_count });
			await engine.stopSettled();
			this.#toIdle(false);
			return { ok: true, recording: declared };
		} catch (error) {
			const { phase, reason } = engine.stopFailed(error);
			this.phase = phase;
			this.lastFailureReason = reason;
			crumb('recording_v1_stop_failed', { recordingUuid: uuid, reason }, 'error');
			await engine.stopSettled();
			return { ok: false, reason, recording: this.recording ?? undefined, error };
		}
	}

	// ---- Cancel ----

	readonly cancel = joinRunning(() => this.#runCancel());

	async #runCancel(): Promise<RecorderResult<CancelFailure>> {
		const recording = this.recording;
		if (!recording || this.phase === 'idle') return { ok: false, reason: 'cancel', recording: recording ?? undefined };
		this.phase = 'canceling';
		this.lastFailureReason = null;
		try {
			const cancelled = await this.#service.cancel(recording.uuid, this.clientInstanceId);
			this.#updated('cancel', cancelled);
			this.#idempotencyKey = null;
			this.#stopHeartbeat();
			await this.#engine.discard(recording.uuid);
			this.#toIdle(false);
			return { ok: true, recording: cancelled };
		} catch (error) {
			const answered = error instanceof RecordingServiceError || error instanceof TerminalSegmentRecoveryError;
			const reason: CancelFailure = answered ? 'cancel' : 'network';
			this.phase = this.#engine.capturing ? 'recording' : 'unhealthy';
			this.lastFailureReason = reason;
			return { ok: false, reason, recording, error };
		}
	}

	// ---- The page ----

	mount(): () => void {
		this.#mounts += 1;
		if (this.#mounts === 1) {
			void this.microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
			this.#stopWatching = this.microphones.watchDeviceChanges();
			this.#orphanCheck ??= this.#engine.firstMount();
		}
		let done = false;
		return () => {
			if (done) return;
			done = true;
			this.#mounts -= 1;
			if (this.#mounts === 0) {
				this.#stopWatching?.();
				this.#stopWatching = null;
			}
		};
	}

	/** Resolves once the check for a capture left by an earlier page has finished. */
	settled(): Promise<void> {
		return this.#orphanCheck ?? Promise.resolve();
	}

	subscribe(listener: (event: LegacyRecordingEvent) => void): () => void {
		this.#listeners.add(listener);
		return () => void this.#listeners.delete(listener);
	}
}

export function createLegacySessionRecorder(deps: LegacyRecorderDeps) {
	return new LegacyRecorder(deps);
}

export type LegacySessionRecorder = ReturnType<typeof createLegacySessionRecorder>;

let recorder: LegacySessionRecorder | null = null;

/** The page's one recorder of the legacy recording path, created on first use. */
export function getSessionRecorderV1(): LegacySessionRecorder {
	recorder ??= createLegacySessionRecorder({
		service: legacyRecordingService,
		storage: getRecordingAudioStorage(),
		capture: { start: startNativeRecordingCapture, stop: stopNativeRecordingCapture, status: getNativeRecordingCaptureStatus },
		power: { acquire: acquireRecordingPowerLock, release: releaseRecordingPowerLock },
		sync: createNativeSyncControl(),
		microphones: createLegacyMicrophones(),
		desktop: isDesktopShell(),
		publish: (value) => captureState.publishLegacy(value)
	});
	// Browser journeys read the recorder's state through the page's test hooks when a test set them.
	registerTestHook('legacySessionRecorder', recorder);
	return recorder;
}
