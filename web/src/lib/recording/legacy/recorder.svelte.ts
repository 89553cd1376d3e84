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
import { createLegacyMicrophones } from './microphones.svelte';
import { createNativeLegacyEngine, type NativeEngineDeps } from './native-engine.svelte';
import { createBrowserLegacyEngine, type BrowserEngineDeps } from './browser-engine.svelte';
import {
	logRecordingFailure as logFailure,
	recordingCrumb as crumb,
	type CancelFailure,
	type CaptureContext,
	type LegacyRecorderState,
	type LegacyRecordingEvent,
	type RecorderPhase,
	type RecorderResult,
	type StartFailure,
	type StopFailure,
	type UpdateSource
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

export function createLegacySessionRecorder(deps: LegacyRecorderDeps) {
	const now = deps.now ?? Date.now;
	const newUuid = deps.randomUuid ?? (() => randomRecordingUuid());
	const { service, microphones } = deps;
	const heartbeat = createHeartbeatRuntime(now);

	const state: LegacyRecorderState = $state({
		phase: 'idle',
		sessionUuid: null,
		recording: null,
		lastFailureReason: null,
		heartbeatStatus: 'idle' as HeartbeatStatus
	});

	let clientInstanceId: string | null = null;
	let idempotencyKey: string | null = null;
	let pendingAutoStop: Promise<void> | null = null;
	let mounts = 0;
	let stopWatching: (() => void) | null = null;
	let orphanCheck: Promise<void> | null = null;
	const listeners = new Set<(event: LegacyRecordingEvent) => void>();

	const instanceId = () => (clientInstanceId ??= newUuid());
	const iso = () => new Date(now()).toISOString();

	function emit(event: LegacyRecordingEvent): void {
		for (const listener of [...listeners]) {
			try {
				listener(event);
			} catch (error) {
				console.error('[recording] event listener failed:', error);
			}
		}
	}

	function updated(source: UpdateSource, recording: LegacyRecording): void {
		state.recording = recording;
		emit({ type: 'recording-updated', source, sessionUuid: state.sessionUuid, recording });
	}

	function syncHeartbeatStatus(): void {
		state.heartbeatStatus = heartbeat.status;
	}

	function stopHeartbeat(): void {
		heartbeat.stop();
		syncHeartbeatStatus();
	}

	function captureLost(reason: string): Promise<void> {
		if (pendingAutoStop) return pendingAutoStop;
		if (state.phase !== 'recording') return Promise.resolve();
		crumb('recording_v1_capture_lost', { recordingUuid: state.recording?.uuid, reason }, 'warning');
		emit({ type: 'recording-capture-lost', reason, sessionUuid: state.sessionUuid, recording: state.recording });
		pendingAutoStop = stop()
			.then((result) => {
				if (!result.ok)
					emit({
						type: 'recording-capture-stop-failed',
						reason,
						sessionUuid: state.sessionUuid,
						recording: state.recording,
						error: result.error
					});
			})
			.finally(() => {
				pendingAutoStop = null;
			});
		return pendingAutoStop;
	}

	const port = { state, updated, emit, stopHeartbeat, syncHeartbeatStatus, captureLost: (reason: string) => void captureLost(reason), iso };
	const engine = deps.desktop ? createNativeLegacyEngine(deps, port) : createBrowserLegacyEngine(deps, port);

	function toIdle(clearRecording: boolean): void {
		state.phase = 'idle';
		state.sessionUuid = null;
		if (clearRecording) state.recording = null;
	}

	// ---- Start ----

	// The service's recording for this start. Only an answer that says nothing was kept frees
	// the idempotency key; without an answer the service may have created the recording, and
	// the retry must find it.
	async function createRecording(sessionUuid: string, key: string, cid: string): Promise<RecorderResult<StartFailure>> {
		try {
			return { ok: true, recording: await service.create(sessionUuid, { idempotencyKey: key, clientInstanceId: cid }) };
		} catch (error) {
			const code = error instanceof RecordingServiceError ? error.code : undefined;
			if (error instanceof RecordingServiceError && code !== 'server_error') idempotencyKey = null;
			toIdle(true);
			return { ok: false, reason: code === 'conflict' ? 'already_active' : 'start', error };
		}
	}

	async function start({ sessionUuid }: { sessionUuid: string }): Promise<RecorderResult<StartFailure>> {
		if (state.phase !== 'idle') return { ok: false, reason: 'already_active', recording: state.recording ?? undefined };
		if (orphanCheck) await orphanCheck;
		if (state.phase !== 'idle') return { ok: false, reason: 'already_active', recording: state.recording ?? undefined };
		idempotencyKey ??= newUuid();
		const key = idempotencyKey;
		const cid = instanceId();
		state.phase = 'starting';
		state.sessionUuid = sessionUuid;
		state.recording = null;
		state.lastFailureReason = null;

		if (!(await engine.permit())) {
			toIdle(true);
			return { ok: false, reason: 'microphone' };
		}

		const made = await createRecording(sessionUuid, key, cid);
		if (!made.ok) return made;
		const created = made.recording;
		const context: CaptureContext = { sessionUuid, recordingUuid: created.uuid, clientInstanceId: cid };

		updated('start', created);
		try {
			await engine.beginCapture(context);
			const confirmed = await service.confirm(created.uuid, cid);
			updated('confirm', confirmed);
			await engine.beginDelivery();
			heartbeat.start(confirmed, cid, {
				beat: (uuid, id) => service.heartbeat(uuid, id),
				onRecording: (recording) => updated('heartbeat', recording),
				onLost: () => engine.heartbeatLost(),
				onStopRequested: () => engine.serviceStopRequested()
			});
			syncHeartbeatStatus();
			state.phase = 'recording';
			idempotencyKey = null;
			crumb('recording_v1_started', { recordingUuid: confirmed.uuid });
			void microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
			return { ok: true, recording: confirmed };
		} catch (error) {
			const reason = engine.classifyStartError(error);
			crumb('recording_v1_start_failed', { recordingUuid: created.uuid, reason }, 'warning');
			if (reason === 'microphone') microphones.noteCaptureError(error);
			stopHeartbeat();
			await engine.abortStart(created.uuid);
			let cancelled: LegacyRecording | undefined;
			try {
				cancelled = await service.cancel(created.uuid, cid);
				updated('setup_cancel', cancelled);
				idempotencyKey = null;
			} catch (cancelError) {
				logFailure('setup cancel failed', cancelError);
			}
			toIdle(true);
			return { ok: false, reason, recording: cancelled, error };
		}
	}

	// ---- Stop ----

	/** A stop asked for while one runs (the user's and an automatic one) joins it. */
	const stop = joinRunning(runStop);

	async function runStop(): Promise<RecorderResult<StopFailure>> {
		const recording = state.recording;
		if (!recording || !state.sessionUuid || state.phase === 'idle') return { ok: false, reason: 'stop', recording: recording ?? undefined };
		const uuid = recording.uuid;
		const cid = instanceId();
		const context: CaptureContext = { sessionUuid: state.sessionUuid, recordingUuid: uuid, clientInstanceId: cid };
		state.phase = 'stopping';
		state.lastFailureReason = null;
		stopHeartbeat();

		const requestStop = () =>
			service
				.stopRequest(uuid, cid)
				.then((answer) => {
					if (answer && typeof answer === 'object' && state.phase === 'stopping' && state.recording?.uuid === uuid) updated('stop', answer);
				})
				.catch((error) => logFailure('stop request failed', error));

		try {
			const manifest = await engine.closeCapture(context, () => void requestStop());
			const declared = await service.stop(uuid, { client_instance_id: cid, ...manifest });
			await engine.stopDeclared(context);
			updated('stop', declared);
			idempotencyKey = null;
			crumb('recording_v1_stopped', { recordingUuid: uuid, segmentCount: manifest.segment_count });
			await engine.stopSettled();
			toIdle(false);
			return { ok: true, recording: declared };
		} catch (error) {
			const { phase, reason } = engine.stopFailed(error);
			state.phase = phase;
			state.lastFailureReason = reason;
			crumb('recording_v1_stop_failed', { recordingUuid: uuid, reason }, 'error');
			await engine.stopSettled();
			return { ok: false, reason, recording: state.recording ?? undefined, error };
		}
	}

	// ---- Cancel ----

	const cancel = joinRunning(runCancel);

	async function runCancel(): Promise<RecorderResult<CancelFailure>> {
		const recording = state.recording;
		if (!recording || state.phase === 'idle') return { ok: false, reason: 'cancel', recording: recording ?? undefined };
		state.phase = 'canceling';
		state.lastFailureReason = null;
		try {
			const cancelled = await service.cancel(recording.uuid, instanceId());
			updated('cancel', cancelled);
			idempotencyKey = null;
			stopHeartbeat();
			await engine.discard(recording.uuid);
			toIdle(false);
			return { ok: true, recording: cancelled };
		} catch (error) {
			const answered = error instanceof RecordingServiceError || error instanceof TerminalSegmentRecoveryError;
			const reason: CancelFailure = answered ? 'cancel' : 'network';
			state.phase = engine.capturing ? 'recording' : 'unhealthy';
			state.lastFailureReason = reason;
			return { ok: false, reason, recording, error };
		}
	}

	const liveCapture = () => engine.liveCapture(state.heartbeatStatus);
	const hasActiveCapture = () => state.phase === 'recording' || BUSY_PHASES.includes(state.phase);

	// The page's one recorder lives as long as the page: its publication is never torn down.
	const publish = deps.publish;
	if (publish) {
		$effect.root(() => {
			$effect(() =>
				publish({
					phase: state.phase,
					isRecording: liveCapture().isRecording,
					hasActiveCapture: hasActiveCapture(),
					sessionUuid: state.sessionUuid
				})
			);
		});
	}

	return {
		get phase() {
			return state.phase;
		},
		get sessionUuid() {
			return state.sessionUuid;
		},
		get recording() {
			return state.recording;
		},
		get clientInstanceId() {
			return instanceId();
		},
		get lastFailureReason() {
			return state.lastFailureReason;
		},
		get microphones() {
			return microphones;
		},
		get liveCapture() {
			return liveCapture();
		},
		get actionPending() {
			return BUSY_PHASES.includes(state.phase);
		},
		get hasActiveCapture() {
			return hasActiveCapture();
		},
		get canStop() {
			return state.phase === 'recording' && liveCapture().isRecording;
		},
		get canCancel() {
			return state.recording !== null && state.phase !== 'idle' && !BUSY_PHASES.includes(state.phase);
		},
		mount(): () => void {
			mounts += 1;
			if (mounts === 1) {
				void microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
				stopWatching = microphones.watchDeviceChanges();
				orphanCheck ??= engine.firstMount();
			}
			let done = false;
			return () => {
				if (done) return;
				done = true;
				mounts -= 1;
				if (mounts === 0) {
					stopWatching?.();
					stopWatching = null;
				}
			};
		},
		/** Resolves once the check for a capture left by an earlier page has finished. */
		settled(): Promise<void> {
			return orphanCheck ?? Promise.resolve();
		},
		subscribe(listener: (event: LegacyRecordingEvent) => void): () => void {
			listeners.add(listener);
			return () => void listeners.delete(listener);
		},
		start,
		stop,
		cancel
	};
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
