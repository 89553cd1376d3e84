// The page's own capture engine: the browser microphone at 16 kHz, cut into the same WAV
// segments as the native recorder and kept in IndexedDB until delivery confirmed them.
import {
	createCaptureLostWatchdog,
	errorNameOf,
	startBrowserPcmCapture,
	type BrowserPcmCapture,
	type BrowserPcmHandlers
} from '$lib/recording/shared/capture';
import { newClientId, type AudioV3Engine, type EngineCallbacks, type EngineStatus } from '../engine';
import { BrowserSegmentWriter } from './segment-writer';
import { recordingStore, type RecordingStore } from './store';

export const REQUIRED_FREE_BYTES = 432_000_000;

export class RecordingStorageQuotaError extends Error {
	constructor(free: number) {
		super(`Insufficient local storage to start a recording: ${free} bytes available, ${REQUIRED_FREE_BYTES} bytes required.`);
		this.name = 'RecordingStorageQuotaError';
	}
}

export interface BrowserEngineEnvironment {
	store: RecordingStore;
	storage?: Pick<StorageManager, 'persist' | 'estimate'>;
	startCapture(deviceId: string | null, handlers: BrowserPcmHandlers): Promise<BrowserPcmCapture>;
	now(): number;
}

const defaultEnvironment = (): BrowserEngineEnvironment => ({
	store: recordingStore(),
	storage: globalThis.navigator?.storage,
	startCapture: (deviceId, handlers) => startBrowserPcmCapture(deviceId, handlers, { drainWorklet: true }),
	now: () => Date.now()
});

/** Refuses a start when less than the space of a long session is free; no estimate, no check. */
export async function checkStorageReadiness(storage: Pick<StorageManager, 'persist' | 'estimate'> | undefined): Promise<void> {
	try {
		await storage?.persist?.();
	} catch (error) {
		console.warn('[audio-v3] storage persistence request failed:', error);
	}
	let estimate: StorageEstimate | undefined;
	try {
		estimate = await storage?.estimate?.();
	} catch (error) {
		console.warn('[audio-v3] storage estimate failed:', error);
		return;
	}
	if (!estimate || typeof estimate.quota !== 'number' || typeof estimate.usage !== 'number') return;
	const free = Math.max(0, estimate.quota - estimate.usage);
	if (free < REQUIRED_FREE_BYTES) throw new RecordingStorageQuotaError(free);
}

export function createBrowserAudioV3Engine(
	callbacks: EngineCallbacks,
	env: BrowserEngineEnvironment = defaultEnvironment()
): AudioV3Engine {
	const state = $state({
		status: 'idle' as EngineStatus,
		level: 0,
		errorName: null as string | null,
		muted: false,
		recordingId: null as string | null
	});
	const watchdog = createCaptureLostWatchdog();
	let capture: BrowserPcmCapture | null = null;
	let writer: BrowserSegmentWriter | null = null;
	let stopping: Promise<void> | null = null;

	async function teardown() {
		watchdog.stop();
		const current = capture;
		capture = null;
		state.muted = false;
		await current?.stop().catch((error) => console.warn('[audio-v3] capture teardown failed:', error));
	}

	function onPersistenceFailure(error: unknown) {
		state.errorName = errorNameOf(error, 'IndexedDBWriteError');
		state.status = 'error';
		console.error('[audio-v3] storing audio failed:', error);
		void teardown().then(() => callbacks.onLoss('BrowserPersistenceFailed'));
	}

	function stop(): Promise<void> {
		if (stopping) return stopping;
		state.level = 0;
		if (!capture && !writer) {
			if (state.status !== 'error') state.status = 'idle';
			return Promise.resolve();
		}
		stopping = (async () => {
			await teardown();
			const finishing = writer;
			writer = null;
			try {
				await finishing?.finalize();
			} catch (error) {
				state.errorName = errorNameOf(error, 'FinalizeError');
				state.status = 'error';
			}
			if (state.status !== 'error') state.status = 'idle';
		})().finally(() => (stopping = null));
		return stopping;
	}

	return {
		get status() {
			return state.status;
		},
		get level() {
			return state.level;
		},
		get errorName() {
			return state.errorName;
		},
		get signalLost() {
			return state.muted || watchdog.lost;
		},
		get storageFailing() {
			return false;
		},
		get recordingId() {
			return state.recordingId;
		},
		async start(deviceId) {
			if (state.status === 'active' || state.status === 'starting') return true;
			if (stopping) await stopping;
			await teardown();
			state.status = 'starting';
			state.errorName = null;
			const recordingId = newClientId('r');
			state.recordingId = recordingId;
			try {
				await checkStorageReadiness(env.storage);
				const ownWriter = new BrowserSegmentWriter(recordingId, env.store, onPersistenceFailure);
				await env.store.createRecording(recordingId, env.now());
				writer = ownWriter;
				capture = await env.startCapture(deviceId, {
					onLevel: (level) => (state.level = level),
					onPcm: (samples) => {
						watchdog.notePcm();
						ownWriter.write(samples);
					},
					onEnded: () => {
						if (state.status !== 'active') return;
						void stop().then(() => callbacks.onLoss('CaptureLost'));
					},
					onMuted: () => {
						state.muted = true;
						callbacks.onIncident?.('microphone_track_muted', { track_state: 'muted' });
					},
					onUnmuted: () => {
						state.muted = false;
						callbacks.onIncident?.('microphone_track_unmuted', { track_state: 'unmuted' });
					}
				});
				watchdog.start();
				state.status = 'active';
				return true;
			} catch (error) {
				console.error('[audio-v3] browser capture start failed:', error);
				state.errorName = errorNameOf(error);
				await teardown();
				// A start that never captured leaves no recording behind.
				if (writer) {
					writer = null;
					await env.store
						.discardRecording(recordingId)
						.catch((discardError) => console.warn('[audio-v3] discarding a failed start failed:', discardError));
				}
				state.status = 'error';
				return false;
			}
		},
		stop,
		cancel: stop
	};
}
