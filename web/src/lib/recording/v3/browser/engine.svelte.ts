// The page's own capture engine: the browser microphone at 16 kHz, cut into the same WAV
// segments as the native recorder and kept in IndexedDB until delivery confirmed them.
import {
	createCaptureLostWatchdog,
	errorNameOf,
	type CaptureLostWatchdog,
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

/** The fields are the page's reactive view; only the engine writes them. */
export class BrowserAudioV3Engine implements AudioV3Engine {
	status = $state<EngineStatus>('idle');
	level = $state(0);
	errorName = $state<string | null>(null);
	readonly storageFailing = false;
	recordingId = $state<string | null>(null);
	#muted = $state(false);
	readonly #callbacks: EngineCallbacks;
	readonly #env: BrowserEngineEnvironment;
	readonly #watchdog: CaptureLostWatchdog = createCaptureLostWatchdog();
	#capture: BrowserPcmCapture | null = null;
	#writer: BrowserSegmentWriter | null = null;
	#stopping: Promise<void> | null = null;

	constructor(callbacks: EngineCallbacks, env: BrowserEngineEnvironment = defaultEnvironment()) {
		this.#callbacks = callbacks;
		this.#env = env;
	}

	get signalLost(): boolean {
		return this.#muted || this.#watchdog.lost;
	}

	async #teardown() {
		this.#watchdog.stop();
		const current = this.#capture;
		this.#capture = null;
		this.#muted = false;
		await current?.stop().catch((error) => console.warn('[audio-v3] capture teardown failed:', error));
	}

	#onPersistenceFailure = (error: unknown) => {
		this.errorName = errorNameOf(error, 'IndexedDBWriteError');
		this.status = 'error';
		console.error('[audio-v3] storing audio failed:', error);
		void this.#teardown().then(() => this.#callbacks.onLoss('BrowserPersistenceFailed'));
	};

	stop(): Promise<void> {
		if (this.#stopping) return this.#stopping;
		this.level = 0;
		if (!this.#capture && !this.#writer) {
			if (this.status !== 'error') this.status = 'idle';
			return Promise.resolve();
		}
		this.#stopping = (async () => {
			await this.#teardown();
			const finishing = this.#writer;
			this.#writer = null;
			try {
				await finishing?.finalize();
			} catch (error) {
				this.errorName = errorNameOf(error, 'FinalizeError');
				this.status = 'error';
			}
			if (this.status !== 'error') this.status = 'idle';
		})().finally(() => (this.#stopping = null));
		return this.#stopping;
	}

	cancel(): Promise<void> {
		return this.stop();
	}

	async start(deviceId: string | null): Promise<boolean> {
		if (this.status === 'active' || this.status === 'starting') return true;
		if (this.#stopping) await this.#stopping;
		await this.#teardown();
		this.status = 'starting';
		this.errorName = null;
		const recordingId = newClientId('r');
		this.recordingId = recordingId;
		const env = this.#env;
		try {
			await checkStorageReadiness(env.storage);
			const ownWriter = new BrowserSegmentWriter(recordingId, env.store, this.#onPersistenceFailure);
			await env.store.createRecording(recordingId, env.now());
			this.#writer = ownWriter;
			this.#capture = await env.startCapture(deviceId, {
				onLevel: (level) => (this.level = level),
				onPcm: (samples) => {
					this.#watchdog.notePcm();
					ownWriter.write(samples);
				},
				onEnded: () => {
					if (this.status !== 'active') return;
					void this.stop().then(() => this.#callbacks.onLoss('CaptureLost'));
				},
				onMuted: () => {
					this.#muted = true;
					this.#callbacks.onIncident?.('microphone_track_muted', { track_state: 'muted' });
				},
				onUnmuted: () => {
					this.#muted = false;
					this.#callbacks.onIncident?.('microphone_track_unmuted', { track_state: 'unmuted' });
				}
			});
			this.#watchdog.start();
			this.status = 'active';
			return true;
		} catch (error) {
			console.error('[audio-v3] browser capture start failed:', error);
			this.errorName = errorNameOf(error);
			await this.#teardown();
			// A start that never captured leaves no recording behind.
			if (this.#writer) {
				this.#writer = null;
				await env.store
					.discardRecording(recordingId)
					.catch((discardError) => console.warn('[audio-v3] discarding a failed start failed:', discardError));
			}
			this.status = 'error';
			return false;
		}
	}
}

export function createBrowserAudioV3Engine(
	callbacks: EngineCallbacks,
	env: BrowserEngineEnvironment = defaultEnvironment()
): AudioV3Engine {
	return new BrowserAudioV3Engine(callbacks, env);
}
