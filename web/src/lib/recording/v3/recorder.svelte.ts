// The one object through which the pages record a session on the current path. It declares
// the recording to the service, drives the capture engine (native on the desktop, the page's
// own in a browser), attaches delivery, reports incidents and exposes a reactive status.
// Nothing here throws to the page: every failure ends in a status and an error name.
import { isDesktopShell } from '$lib/env';
import { captureState } from '$lib/recording/shared/capture-state.svelte';
import { createMicrophoneSelection, errorNameOf, type MicrophoneSelection } from '$lib/recording/shared/capture';
import { AUDIO_V3_RECORDER_ERRORS as E, type AudioV3LossReason, type AudioV3RecorderStatus, type AudioV3SessionRecorder } from './types';
import { newClientId, type AudioV3Delivery, type AudioV3Engine, type EngineCallbacks } from './engine';
import { createHealthWatchedCapture } from './capture-with-health.svelte';
import { recordingService, reportRecordingIncident, type RecordingService } from './service';
import { createNativeAudioV3Engine, nativeRecorder } from './native-engine.svelte';
import { createNativeDelivery } from './native-delivery';
import { createBrowserAudioV3Engine } from './browser/engine.svelte';
import { createBrowserDelivery, type BrowserDelivery } from './browser/delivery.svelte';
import { runBrowserStartup } from './browser/startup';
import { recordingStore } from './browser/store';
import { ownerClaims } from './browser/owner-claims';
import { registerTestHook } from '$lib/testing/test-hooks';

export function monotonicNow(): number {
	return performance.now();
}

export interface OwnerClaims {
	begin(recordingId: string, clientInstanceId: string): void;
	end(recordingId: string): void;
}

export interface RecorderDependencies {
	desktop: boolean;
	createEngine(callbacks: EngineCallbacks): AudioV3Engine;
	delivery: AudioV3Delivery;
	service: RecordingService;
	selection: MicrophoneSelection;
	claims?: OwnerClaims;
	isOnline?: () => boolean;
	now?: () => number;
	clientInstanceId?: string;
	/**
	 * Desktop: stops a native recording a previous page of this window left running (a reload)
	 * and answers whether there was one; it is then delivered and the page told the capture was lost.
	 */
	stopOrphanedRecording?: () => Promise<boolean>;
	/** Publishes the status for the shell's guards; tests leave it out. */
	publish?: (value: { status: string; hasActiveCapture: boolean; sessionUuid: string | null }) => void;
}

const LOSS_INCIDENTS: Record<AudioV3LossReason, { desktop: string; browser: string }> = {
	CaptureLost: { desktop: 'tauri_capture_lost', browser: 'capture_lost' },
	RecordingInvalidated: { desktop: 'tauri_server_invalidated_recording', browser: 'recording_invalidated_by_server' },
	BrowserPersistenceFailed: { desktop: 'browser_persistence_failed', browser: 'browser_persistence_failed' }
};

const ACTIVE: readonly AudioV3RecorderStatus[] = ['starting', 'recording', 'stopping', 'cancelling'];

/** The recorder with what the shell's own pieces use besides the pages' members. */
export interface ShellAudioV3Recorder extends AudioV3SessionRecorder {
	readonly clientInstanceId: string;
	noteEarlierCaptureLost(): void;
}

export function createAudioV3SessionRecorder(deps: RecorderDependencies): ShellAudioV3Recorder {
	const now = deps.now ?? monotonicNow;
	const isOnline = deps.isOnline ?? (() => globalThis.navigator?.onLine !== false);
	const clientInstanceId = deps.clientInstanceId ?? newClientId('c');
	const source = deps.desktop ? 'tauri' : 'browser';
	const state = $state({
		status: 'idle' as AudioV3RecorderStatus,
		errorName: null as string | null,
		sessionUuid: null as string | null,
		recordingId: null as string | null,
		captureStart: null as number | null,
		lastRecordingId: null as string | null
	});
	let pendingLoss: AudioV3LossReason | null = null;
	let ending: Promise<void> | null = null;

	const engine = deps.createEngine({
		onLoss: (reason) => onLoss(reason),
		onIncident: (code, details) => {
			const id = state.recordingId;
			if (id) void reportRecordingIncident(deps.service, id, { source, code, details });
		}
	});
	const capture = createHealthWatchedCapture(engine, deps.selection, now);

	if (deps.stopOrphanedRecording) {
		void deps.stopOrphanedRecording().then(
			(stopped) => {
				if (stopped && state.status === 'idle') {
					state.errorName = E.captureLost;
					setStatus('capture-lost');
				}
			},
			(error) => console.error('[audio-v3] check for a recording left by an earlier page failed:', error)
		);
	}

	function publish() {
		deps.publish?.({ status: state.status, hasActiveCapture: ACTIVE.includes(state.status), sessionUuid: state.sessionUuid });
	}
	function setStatus(status: AudioV3RecorderStatus) {
		state.status = status;
		publish();
	}
	function reset() {
		pendingLoss = null;
		state.recordingId = null;
		state.captureStart = null;
		state.sessionUuid = null;
		if (state.status !== 'error' && state.status !== 'capture-lost') state.status = 'idle';
		publish();
	}
	function fail(errorName: string) {
		state.recordingId = null;
		state.captureStart = null;
		state.errorName = errorName;
		setStatus('error');
	}

	async function stopEngine(cancel: boolean, label: string) {
		try {
			await (cancel ? capture.cancel() : capture.stop());
		} catch (error) {
			console.error(`[audio-v3] ${label} failed:`, error);
		}
	}

	// The capture is gone while recording: keep and deliver what it captured.
	function applyLoss(reason: AudioV3LossReason) {
		const id = state.recordingId!;
		state.recordingId = null;
		state.captureStart = null;
		state.errorName = reason;
		setStatus('capture-lost');
		void reportRecordingIncident(deps.service, id, {
			source,
			code: LOSS_INCIDENTS[reason][deps.desktop ? 'desktop' : 'browser'],
			details: { reason }
		});
		ending = (async () => {
			deps.delivery.stopLive(id);
			await stopEngine(false, 'engine.stop');
			deps.delivery.finishStop(id, clientInstanceId);
		})().finally(() => (ending = null));
	}

	function onLoss(reason: AudioV3LossReason) {
		if (state.status === 'starting') pendingLoss ??= reason;
		else if (state.status === 'recording' && state.recordingId) applyLoss(reason);
	}

	async function declarationFailed(reason: string) {
		pendingLoss = null;
		const id = state.recordingId;
		await stopEngine(false, 'engine.stop');
		if (id) {
			try {
				await deps.delivery.discardLocal(id);
			} catch (error) {
				console.error('[audio-v3] discardLocal after declare failure failed:', error);
			}
			deps.claims?.end(id);
		}
		fail(reason);
	}

	async function deliveryFailed(error: unknown) {
		pendingLoss = null;
		const id = state.recordingId!;
		await reportRecordingIncident(deps.service, id, { source, code: 'delivery_begin_failed', details: { error_name: errorNameOf(error) } });
		await stopEngine(true, 'engine.cancel');
		const cancelled = await deps.service.cancel(id, { client_instance_id: clientInstanceId });
		if (!cancelled.ok) console.error('[audio-v3] cancel after delivery.begin failure failed:', cancelled.networkError ?? cancelled.status);
		try {
			await deps.delivery.discardLocal(id);
		} catch (discardError) {
			console.error('[audio-v3] discardLocal after delivery.begin failure failed:', discardError);
		}
		deps.claims?.end(id);
		fail(E.deliveryBeginFailed);
	}

	async function start(sessionUuid: string): Promise<boolean> {
		if (state.status === 'recording' || state.status === 'starting') return true;
		if (state.status === 'stopping' || state.status === 'cancelling') {
			console.warn('[audio-v3] start ignoré : un arrêt/une annulation est encore en cours.');
			return false;
		}
		state.errorName = null;
		state.recordingId = null;
		state.captureStart = null;
		pendingLoss = null;
		state.sessionUuid = sessionUuid;
		setStatus('starting');
		try {
			if (!isOnline()) {
				fail(E.connectionUnavailable);
				return false;
			}
			if (!(await capture.start())) {
				fail(capture.errorName ?? E.unknown);
				return false;
			}
			state.captureStart = now();
			const id = engine.recordingId;
			if (!id) {
				await stopEngine(false, 'engine.stop');
				fail(E.recordingIdUnavailable);
				return false;
			}
			state.recordingId = id;
			state.lastRecordingId = id;
			deps.claims?.begin(id, clientInstanceId);

			const declared = await deps.service.declare(sessionUuid, { recording_uuid: id, client_instance_id: clientInstanceId });
			if (declared.networkError !== undefined) {
				console.warn('[audio-v3] declare request failed (network):', declared.networkError);
				await declarationFailed(E.connectionUnavailable);
				return false;
			}
			if (!declared.ok) {
				await declarationFailed(declared.status === 409 ? E.alreadyActive : E.declareFailed);
				return false;
			}

			try {
				await deps.delivery.begin({ recordingId: id, sessionUuid, clientInstanceId, onStopRequest: (reason) => onLoss(reason) });
			} catch (error) {
				console.error('[audio-v3] delivery.begin failed:', error);
				await deliveryFailed(error);
				return false;
			}

			const loss = pendingLoss;
			pendingLoss = null;
			setStatus('recording');
			if (loss) {
				applyLoss(loss);
				return false;
			}
			return true;
		} catch (error) {
			// Only a fault of this module lands here; the capture is stopped, never left running.
			console.error('[audio-v3] start failed:', error);
			await stopEngine(false, 'engine.stop');
			fail(errorNameOf(error));
			return false;
		}
	}

	function finish(cancel: boolean): Promise<void> {
		if (ending) return ending;
		const id = state.recordingId;
		ending = (async () => {
			if (!id) {
				await stopEngine(cancel, cancel ? 'engine.cancel' : 'engine.stop');
				return;
			}
			setStatus(cancel ? 'cancelling' : 'stopping');
			deps.delivery.stopLive(id);
			await stopEngine(cancel, cancel ? 'engine.cancel' : 'engine.stop');
			if (cancel) deps.delivery.finishCancel(id, clientInstanceId);
			else deps.delivery.finishStop(id, clientInstanceId);
		})()
			.catch((error) => console.error('[audio-v3] stop failed:', error))
			.finally(() => {
				ending = null;
				reset();
			});
		return ending;
	}

	return {
		get status() {
			return state.status;
		},
		get level() {
			return engine.level;
		},
		get errorName() {
			return state.errorName;
		},
		get signalLost() {
			return deps.desktop ? false : engine.signalLost;
		},
		get audioHealthIssues() {
			return capture.issues;
		},
		get storageFailing() {
			return deps.desktop ? engine.storageFailing : false;
		},
		get lostAudio() {
			const seconds = deps.desktop ? (engine.lostSeconds ?? 0) : 0;
			return seconds > 0 && state.lastRecordingId ? { recordingUuid: state.lastRecordingId, seconds } : null;
		},
		get hasActiveCapture() {
			return ACTIVE.includes(state.status);
		},
		get sessionUuid() {
			return state.sessionUuid;
		},
		get recordingUuid() {
			return state.recordingId;
		},
		get captureStartedAtMonotonicMs() {
			return state.captureStart;
		},
		get mic() {
			return capture.mic;
		},
		get clientInstanceId() {
			return clientInstanceId;
		},
		/** An earlier page's capture was found and finished: the page shows it as lost. */
		noteEarlierCaptureLost() {
			if (state.status !== 'idle') return;
			state.errorName = E.captureLost;
			setStatus('capture-lost');
		},
		start,
		stop: () => finish(false),
		cancel: () => finish(true)
	};
}

/** Stops the native recording a reloaded page no longer knows; true when there was one. */
export async function stopOrphanedNativeRecording(): Promise<boolean> {
	const status = await nativeRecorder.level();
	if (!status?.active) return false;
	console.warn('[audio-v3] a recording of an earlier page was still running; it is stopped and delivered.');
	await nativeRecorder.stop();
	return true;
}

let singleton: ShellAudioV3Recorder | null = null;

/** The page's recorder, created on first use. */
export function getAudioV3SessionRecorder(): AudioV3SessionRecorder {
	if (singleton) return singleton;
	const desktop = isDesktopShell();
	const delivery = desktop ? createNativeDelivery() : sharedBrowserDelivery();
	singleton = createAudioV3SessionRecorder({
		desktop,
		createEngine: (callbacks) => (desktop ? createNativeAudioV3Engine(callbacks) : createBrowserAudioV3Engine(callbacks)),
		delivery,
		service: recordingService,
		selection: createMicrophoneSelection(),
		claims: desktop ? undefined : ownerClaims,
		stopOrphanedRecording: desktop ? stopOrphanedNativeRecording : undefined,
		publish: (value) => captureState.publishV3(value)
	});
	// Browser tests drive the recorder through this hook; the benchmark feeds the page's engine
	// faster than real time through the internals.
	registerTestHook('audioV3Recorder', singleton);
	registerTestHook('audioV3Internals', { createBrowserAudioV3Engine, createBrowserDelivery, recordingService, recordingStore });
	return singleton;
}

let browserDelivery: BrowserDelivery | null = null;
function sharedBrowserDelivery(): BrowserDelivery {
	return (browserDelivery ??= createBrowserDelivery(recordingService));
}

let recoveryStarted = false;
/** Browser, once per page load: delivers or purges what earlier pages left behind. */
export function startBrowserRecordingRecovery(): void {
	if (recoveryStarted) return;
	recoveryStarted = true;
	getAudioV3SessionRecorder();
	const recorder = singleton!;
	const delivery = sharedBrowserDelivery();
	void runBrowserStartup({
		store: recordingStore(),
		stopAndDrain: (id, client) => delivery.stopAndDrain(id, client),
		onOwnRecordingFound: () => recorder.noteEarlierCaptureLost()
	}).then((result) => {
		if (result.recovered.length + result.delivered.length + result.discarded.length > 0)
			console.info('[audio-v3] startup recovery:', result);
	});
}
