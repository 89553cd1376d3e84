// The desktop capture engine: the native recorder writes the segments; the page starts it,
// follows its level and notices when it lost the microphone or the service let the recording
// go. The host tells the page its recording's status whenever what the page shows of it
// changes, and the engine takes each status as it is told: nothing on the page wakes up while
// nothing changes. Until the host has told (or once it can no longer tell) the engine asks
// every 100 ms instead. The host tells the level as finely as a meter shows it only while
// something on the page draws it: the engine tells the host when the first reader of `level`
// on the page appears and when the last one goes.
import { createSubscriber, SvelteMap } from 'svelte/reactivity';
import {
	invoke,
	listen,
	type HostEvent,
	type HostEvents,
	type V3RecorderStartOptions,
	type V3RecorderStatus,
	type V3SetDeliveryContextOptions
} from '$lib/desktop/host';
import { classifyNativeError } from '$lib/desktop/native-errors';
import { errorNameOf } from '$lib/recording/shared/capture';
import { newClientId, type AudioV3Engine, type EngineCallbacks, type EngineStatus } from './engine';
import { AUDIO_V3_RECORDER_ERRORS } from './types';

export const NATIVE_LEVEL_POLL_MS = 100;
/** The host's event: { recording_id, status } as the level command answers it. */
export const RECORDER_STATUS_EVENT = 'audio-v3:recorder-status' satisfies keyof HostEvents;

/** The recorder's status as the native command table declares it (lost_seconds: seconds of
 * audio the recording lost so far, rounded up to a tenth). */
export type NativeRecorderStatus = V3RecorderStatus;

/** The error name a failed native start leaves: a failure of the recording's store on this
 * computer (its folder missing, unreadable, full or read-only) is a storage problem, so that
 * the page does not send the user to the microphone. */
export function nativeStartErrorName(error: unknown): string {
	if (classifyNativeError(error)?.feature === 'recording_store') return AUDIO_V3_RECORDER_ERRORS.storageUnavailable;
	return errorNameOf(error);
}

export const nativeRecorder = {
	start: (options: V3RecorderStartOptions) => invoke('audio_v3_recorder_start', { options }),
	level: () => invoke('audio_v3_recorder_level'),
	showLevel: (shown: boolean) => invoke('audio_v3_recorder_show_level', { shown }),
	stop: () => invoke('audio_v3_recorder_stop'),
	cancel: () => invoke('audio_v3_recorder_cancel'),
	setDeliveryContext: (options: V3SetDeliveryContextOptions) => invoke('audio_v3_recording_set_delivery_context', { options }),
	discard: async (recordingId: string): Promise<void> => {
		await invoke('audio_v3_recorder_discard_recording', { options: { recording_id: recordingId } });
	}
};

/** The fields are the page's reactive view; only the engine writes them. */
export class NativeAudioV3Engine implements AudioV3Engine {
	status = $state<EngineStatus>('idle');
	#level = $state(0);
	// Told in the order they happen: a meter that comes and goes at once ends hidden.
	#levelShownTold: Promise<unknown> = Promise.resolve();
	readonly #levelListeners = new Set<(level: number, agoMs: number) => void>();
	readonly #levelReaders = createSubscriber(() => {
		this.#tellLevelShown(true);
		return () => this.#tellLevelShown(false);
	});
	errorName = $state<string | null>(null);
	readonly signalLost = false;
	storageFailing = $state(false);
	serviceUnreachable = $state(false);
	lostSeconds = $state(0);
	recordingId = $state<string | null>(null);
	// What each recording of this page lost, kept for the page's life: a later capture does
	// not make an earlier one's loss go away.
	readonly #losses = new SvelteMap<string, number>();
	readonly #callbacks: EngineCallbacks;
	#poll: ReturnType<typeof setInterval> | null = null;
	// What the host told of the running recording: whether it tells at all (a host that
	// does not is asked), and a status told while the start was still under way.
	#told = false;
	#untold: NativeRecorderStatus | null = null;
	#ending = false;
	#listening: Promise<unknown> | null = null;

	constructor(callbacks: EngineCallbacks) {
		this.#callbacks = callbacks;
	}

	/** The recorder's level; reading it in a page effect (a meter) makes the host tell it finely. */
	get level(): number {
		this.#levelReaders();
		return this.#level;
	}

	set level(value: number) {
		this.#setLevel(value, 0);
	}

	#setLevel(value: number, agoMs: number) {
		if (value === this.#level) return;
		this.#level = value;
		for (const listener of this.#levelListeners) listener(value, agoMs);
	}

	onLevelChange(listener: (level: number, agoMs: number) => void): () => void {
		this.#levelListeners.add(listener);
		return () => this.#levelListeners.delete(listener);
	}

	#tellLevelShown(shown: boolean) {
		this.#levelShownTold = this.#levelShownTold.then(() =>
			nativeRecorder
				.showLevel(shown)
				.catch((error) => console.warn('[audio-v3] could not tell the host whether the level is shown:', error))
		);
	}

	#hear = (event: HostEvent<HostEvents[typeof RECORDER_STATUS_EVENT]>) => {
		// Typed by the host's list, and still checked: a malformed message is dropped, not applied.
		const payload = event.payload;
		if (!payload || payload.recording_id !== this.recordingId) return;
		// The host can no longer tell: the engine asks again, and the command reports why.
		if (payload.error !== undefined) {
			this.#told = false;
			this.#untold = null;
			if (this.status === 'active') this.#startPolling();
			return;
		}
		if (typeof payload.status !== 'object' || payload.status === null) return;
		this.#told = true;
		this.#stopPolling();
		if (this.status === 'active') {
			this.#untold = null;
			// Held back while no meter showed: heard at their own times, before the status.
			if (Array.isArray(payload.crossings) && !this.#ending)
				for (const crossing of payload.crossings)
					if (typeof crossing?.level === 'number' && Number.isFinite(crossing.level) && typeof crossing.ago_ms === 'number')
						this.#setLevel(crossing.level, Math.max(0, crossing.ago_ms));
			this.#apply(payload.status);
		} else this.#untold = payload.status;
	};

	// Listening starts before the first start, so nothing told of its recording is missed.
	#listenOnce() {
		return (this.#listening ??= listen(RECORDER_STATUS_EVENT, this.#hear).catch((error) =>
			console.warn('[audio-v3] recorder status events unavailable:', error)
		));
	}

	#startPolling() {
		this.#poll ??= setInterval(() => void this.#onPoll(), NATIVE_LEVEL_POLL_MS);
	}

	#stopPolling() {
		if (this.#poll !== null) clearInterval(this.#poll);
		this.#poll = null;
	}

	async #onPoll() {
		let answer: NativeRecorderStatus;
		try {
			answer = await nativeRecorder.level();
		} catch (error) {
			this.errorName = errorNameOf(error);
			return;
		}
		if (this.#told) return; // told meanwhile: what was told is as new
		this.#apply(answer);
	}

	#apply(answer: NativeRecorderStatus) {
		// A status of a recording being stopped here (its last one says it no longer runs) is
		// not a loss.
		if (this.status !== 'active' || this.#ending) return;
		if (!answer?.active || answer.capture_lost || answer.server_invalidated) {
			this.status = 'idle';
			this.level = 0;
			this.storageFailing = false;
			this.serviceUnreachable = false;
			this.#stopPolling();
			this.#callbacks.onLoss(answer?.server_invalidated ? 'RecordingInvalidated' : 'CaptureLost');
			return;
		}
		this.level = Number.isFinite(answer.level) ? answer.level : 0;
		this.storageFailing = answer.storage_failing === true;
		this.serviceUnreachable = answer.service_unreachable === true;
		if (typeof answer.lost_seconds === 'number' && Number.isFinite(answer.lost_seconds)) {
			this.lostSeconds = answer.lost_seconds;
			if (answer.lost_seconds > 0 && this.recordingId) this.#losses.set(this.recordingId, answer.lost_seconds);
		}
	}

	lostSecondsOf(recordingId: string): number {
		return this.#losses.get(recordingId) ?? 0;
	}

	async #end(cancel: boolean) {
		this.#ending = true;
		this.#stopPolling();
		this.level = 0;
		this.serviceUnreachable = false;
		try {
			const folder = await (cancel ? nativeRecorder.cancel() : nativeRecorder.stop());
			console.info(`[audio-v3] native recording ${cancel ? 'cancelled' : 'stopped'}:`, folder);
		} catch (error) {
			console.error(`[audio-v3] native recorder ${cancel ? 'cancel' : 'stop'} failed:`, error);
		}
		if (this.status !== 'error') this.status = 'idle';
	}

	async start(deviceId: string | null): Promise<boolean> {
		if (this.status === 'active' || this.status === 'starting') return true;
		this.status = 'starting';
		this.#ending = false;
		this.errorName = null;
		this.storageFailing = false;
		this.serviceUnreachable = false;
		this.lostSeconds = 0;
		const recordingId = newClientId('r');
		await this.#listenOnce();
		this.recordingId = recordingId;
		this.#told = false;
		this.#untold = null;
		try {
			const answer = await nativeRecorder.start({ device_id: deviceId, recording_id: recordingId });
			if (!answer?.active) {
				this.status = 'error';
				return false;
			}
			this.level = Number.isFinite(answer.level) ? answer.level : 0;
			this.status = 'active';
			// What was told during the start is taken a poll's time later, as a poll would have.
			if (this.#told)
				setTimeout(() => {
					const untold = this.#untold;
					this.#untold = null;
					if (untold) this.#apply(untold);
				}, NATIVE_LEVEL_POLL_MS);
			else this.#startPolling();
			return true;
		} catch (error) {
			console.error('[audio-v3] native recorder start failed:', error);
			this.errorName = nativeStartErrorName(error);
			await this.#end(false);
			this.status = 'error';
			return false;
		}
	}

	stop(): Promise<void> {
		return this.#end(false);
	}

	cancel(): Promise<void> {
		return this.#end(true);
	}
}

export function createNativeAudioV3Engine(callbacks: EngineCallbacks): AudioV3Engine {
	return new NativeAudioV3Engine(callbacks);
}
