// The one object through which the pages record a session on the current path. It declares
// the recording to the service, drives the capture engine (native on the desktop, the page's
// own in a browser), attaches delivery, reports incidents and exposes a reactive status.
// Nothing here throws to the page: every failure ends in a status and an error name.
import { SvelteMap } from 'svelte/reactivity';
import { isDesktopShell } from '$lib/env';
import { captureState } from '$lib/recording/shared/capture-state.svelte';
import { createMicrophoneSelection, errorNameOf, type MicrophoneSelection } from '$lib/recording/shared/capture';
import {
	AUDIO_V3_RECORDER_ERRORS as E,
	type AudioHealthIssue,
	type AudioV3LossReason,
	type AudioV3RecorderStatus,
	type AudioV3SessionRecorder
} from './types';
import { newClientId, type AudioV3Delivery, type AudioV3Engine, type EngineCallbacks } from './engine';
import { createHealthWatchedCapture, type HealthWatchedCapture } from './capture-with-health.svelte';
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

/** The fields are the page's reactive view; only the recorder writes them. */
export class AudioV3Recorder implements ShellAudioV3Recorder {
	status = $state<AudioV3RecorderStatus>('idle');
	errorName = $state<string | null>(null);
	sessionUuid = $state<string | null>(null);
	recordingUuid = $state<string | null>(null);
	captureStartedAtMonotonicMs = $state<number | null>(null);
	readonly clientInstanceId: string;
	#lastRecordingId = $state<string | null>(null);
	readonly #deps: RecorderDependencies;
	readonly #now: () => number;
	readonly #isOnline: () => boolean;
	readonly #source: 'tauri' | 'browser';
	readonly #engine: AudioV3Engine;
	readonly #capture: HealthWatchedCapture;
	#pendingLoss: AudioV3LossReason | null = null;
	#ending: Promise<void> | null = null;
	readonly #recordedMs = new SvelteMap<string, number>();

	constructor(deps: RecorderDependencies) {
		this.#deps = deps;
		this.#now = deps.now ?? monotonicNow;
		this.#isOnline = deps.isOnline ?? (() => globalThis.navigator?.onLine !== false);
		this.clientInstanceId = deps.clientInstanceId ?? newClientId('c');
		this.#source = deps.desktop ? 'tauri' : 'browser';
		this.#engine = deps.createEngine({
			onLoss: (reason) => this.#onLoss(reason),
			onIncident: (code, details) => {
				const id = this.recordingUuid;
				if (id) void reportRecordingIncident(deps.service, id, { source: this.#source, code, details });
			}
		});
		this.#capture = createHealthWatchedCapture(this.#engine, deps.selection, this.#now);

		if (deps.stopOrphanedRecording) {
			void deps.stopOrphanedRecording().then(
				(stopped) => {
					if (stopped && this.status === 'idle') {
						this.errorName = E.captureLost;
						this.#setStatus('capture-lost');
					}
				},
				(error) => console.error('[audio-v3] check for a recording left by an earlier page failed:', error)
			);
		}
	}

	get level(): number {
		return this.#engine.level;
	}

	get signalLost(): boolean {
		return this.#deps.desktop ? false : this.#engine.signalLost;
	}

	get audioHealthIssues(): readonly AudioHealthIssue[] {
		return this.#capture.issues;
	}

	get storageFailing(): boolean {
		return this.#deps.desktop ? this.#engine.storageFailing : false;
	}

	get serviceUnreachable(): boolean {
		return this.#deps.desktop && this.status === 'recording' ? this.#engine.serviceUnreachable === true : false;
	}

	get lostAudio(): { recordingUuid: string; seconds: number } | null {
		const id = this.#lastRecordingId;
		const seconds = id ? this.lostAudioOf(id) : null;
		return id && seconds !== null ? { recordingUuid: id, seconds } : null;
	}

	lostAudioOf(recordingUuid: string): number | null {
		if (!this.#deps.desktop) return null;
		const engine = this.#engine;
		const seconds = engine.lostSecondsOf
			? engine.lostSecondsOf(recordingUuid)
			: recordingUuid === this.#lastRecordingId
				? (engine.lostSeconds ?? 0)
				: 0;
		return seconds > 0 ? seconds : null;
	}

	recordedMsOf(recordingUuid: string): number | null {
		return this.#recordedMs.get(recordingUuid) ?? null;
	}

	// The length the capture ran, kept for its row: taken when it ends, before the clock is cleared.
	#noteRecorded(id: string) {
		const began = this.captureStartedAtMonotonicMs;
		if (began !== null) this.#recordedMs.set(id, Math.max(0, this.#now() - began));
	}

	get hasActiveCapture(): boolean {
		return ACTIVE.includes(this.status);
	}

	get mic(): MicrophoneSelection {
		return this.#capture.mic;
	}

	#publish() {
		this.#deps.publish?.({ status: this.status, hasActiveCapture: ACTIVE.includes(this.status), sessionUuid: this.sessionUuid });
	}

	#setStatus(status: AudioV3RecorderStatus) {
		this.status = status;
		this.#publish();
	}

	#reset() {
		this.#pendingLoss = null;
		this.recordingUuid = null;
		this.captureStartedAtMonotonicMs = null;
		this.sessionUuid = null;
		if (this.status !== 'error' && this.status !== 'capture-lost') this.status = 'idle';
		this.#publish();
	}

	#fail(errorName: string) {
		this.recordingUuid = null;
		this.captureStartedAtMonotonicMs = null;
		this.errorName = errorName;
		this.#setStatus('error');
	}

	async #stopEngine(cancel: boolean, label: string) {
		try {
			await (cancel ? this.#capture.cancel() : this.#capture.stop());
		} catch (error) {
			console.error(`[audio-v3] ${label} failed:`, error);
		}
	}

	// The capture is gone while recording: keep and deliver what it captured.
	#applyLoss(reason: AudioV3LossReason) {
		const deps = this.#deps;
		const id = this.recordingUuid!;
		this.#noteRecorded(id);
		this.recordingUuid = null;
		this.captureStartedAtMonotonicMs = null;
		this.errorName = reason;
		this.#setStatus('capture-lost');
		void reportRecordingIncident(deps.service, id, {
			source: this.#source,
			code: LOSS_INCIDENTS[reason][deps.desktop ? 'desktop' : 'browser'],
			details: { reason }
		});
		this.#ending = (async () => {
			deps.delivery.stopLive(id);
			await this.#stopEngine(false, 'engine.stop');
			deps.delivery.finishStop(id, this.clientInstanceId);
		})().finally(() => (this.#ending = null));
	}

	#onLoss(reason: AudioV3LossReason) {
		if (this.status === 'starting') this.#pendingLoss ??= reason;
		else if (this.status === 'recording' && this.recordingUuid) this.#applyLoss(reason);
	}

	// The declaration was refused, failed or never made: the capture is stopped and discarded.
	async #declarationFailed(reason: string, step = 'declare') {
		this.#pendingLoss = null;
		const id = this.recordingUuid;
		await this.#stopEngine(false, 'engine.stop');
		if (id) {
			try {
				await this.#deps.delivery.discardLocal(id);
			} catch (error) {
				console.error(`[audio-v3] discardLocal after ${step} failure failed:`, error);
			}
			this.#deps.claims?.end(id);
		}
		this.#fail(reason);
	}

	async #deliveryFailed(error: unknown) {
		const deps = this.#deps;
		this.#pendingLoss = null;
		const id = this.recordingUuid!;
		await reportRecordingIncident(deps.service, id, {
			source: this.#source,
			code: 'delivery_begin_failed',
			details: { error_name: errorNameOf(error) }
		});
		await this.#stopEngine(true, 'engine.cancel');
		const cancelled = await deps.service.cancel(id, { client_instance_id: this.clientInstanceId });
		if (!cancelled.ok) console.error('[audio-v3] cancel after delivery.begin failure failed:', cancelled.networkError ?? cancelled.status);
		try {
			await deps.delivery.discardLocal(id);
		} catch (discardError) {
			console.error('[audio-v3] discardLocal after delivery.begin failure failed:', discardError);
		}
		deps.claims?.end(id);
		this.#fail(E.deliveryBeginFailed);
	}

	async start(sessionUuid: string): Promise<boolean> {
		const deps = this.#deps;
		const clientInstanceId = this.clientInstanceId;
		if (this.status === 'recording' || this.status === 'starting') return true;
		if (this.status === 'stopping' || this.status === 'cancelling') {
			console.warn('[audio-v3] start ignoré : un arrêt/une annulation est encore en cours.');
			return false;
		}
		this.errorName = null;
		this.recordingUuid = null;
		this.captureStartedAtMonotonicMs = null;
		this.#pendingLoss = null;
		this.sessionUuid = sessionUuid;
		this.#setStatus('starting');
		try {
			if (!this.#isOnline()) {
				this.#fail(E.connectionUnavailable);
				return false;
			}
			if (!(await this.#capture.start())) {
				this.#fail(this.#capture.errorName ?? E.unknown);
				return false;
			}
			this.captureStartedAtMonotonicMs = this.#now();
			const id = this.#engine.recordingId;
			if (!id) {
				await this.#stopEngine(false, 'engine.stop');
				this.#fail(E.recordingIdUnavailable);
				return false;
			}
			this.recordingUuid = id;
			this.#lastRecordingId = id;
			deps.claims?.begin(id, clientInstanceId);

			if (deps.delivery.prepare) {
				try {
					await deps.delivery.prepare({ recordingId: id, sessionUuid, clientInstanceId });
				} catch (error) {
					console.error('[audio-v3] delivery.prepare failed:', error);
					await this.#declarationFailed(E.deliveryBeginFailed, 'delivery.prepare');
					return false;
				}
			}

			const declared = await deps.service.declare(sessionUuid, { recording_uuid: id, client_instance_id: clientInstanceId });
			if (declared.networkError !== undefined) {
				console.warn('[audio-v3] declare request failed (network):', declared.networkError);
				await this.#declarationFailed(E.connectionUnavailable);
				return false;
			}
			if (!declared.ok) {
				await this.#declarationFailed(declared.status === 409 ? E.alreadyActive : E.declareFailed);
				return false;
			}

			try {
				await deps.delivery.begin({ recordingId: id, sessionUuid, clientInstanceId, onStopRequest: (reason) => this.#onLoss(reason) });
			} catch (error) {
				console.error('[audio-v3] delivery.begin failed:', error);
				await this.#deliveryFailed(error);
				return false;
			}

			const loss = this.#pendingLoss;
			this.#pendingLoss = null;
			this.#setStatus('recording');
			if (loss) {
				this.#applyLoss(loss);
				return false;
			}
			return true;
		} catch (error) {
			// Only a fault of this module lands here; the capture is stopped, never left running.
			console.error('[audio-v3] start failed:', error);
			await this.#stopEngine(false, 'engine.stop');
			this.#fail(errorNameOf(error));
			return false;
		}
	}

	stop(): Promise<void> {
		return this.#finish(false);
	}

	cancel(): Promise<void> {
		return this.#finish(true);
	}

	/** An earlier page's capture was found and finished: the page shows it as lost. */
	noteEarlierCaptureLost(): void {
		if (this.status !== 'idle') return;
		this.errorName = E.captureLost;
		this.#setStatus('capture-lost');
	}

	#finish(cancel: boolean): Promise<void> {
		if (this.#ending) return this.#ending;
		const deps = this.#deps;
		const id = this.recordingUuid;
		this.#ending = (async () => {
			if (!id) {
				await this.#stopEngine(cancel, cancel ? 'engine.cancel' : 'engine.stop');
				return;
			}
			if (!cancel) this.#noteRecorded(id);
			this.#setStatus(cancel ? 'cancelling' : 'stopping');
			deps.delivery.stopLive(id);
			await this.#stopEngine(cancel, cancel ? 'engine.cancel' : 'engine.stop');
			if (cancel) deps.delivery.finishCancel(id, this.clientInstanceId);
			else deps.delivery.finishStop(id, this.clientInstanceId);
		})()
			.catch((error) => console.error('[audio-v3] stop failed:', error))
			.finally(() => {
				this.#ending = null;
				this.#reset();
			});
		return this.#ending;
	}
}

export function createAudioV3SessionRecorder(deps: RecorderDependencies): ShellAudioV3Recorder {
	return new AudioV3Recorder(deps);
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
