// The desktop capture engine: the native recorder writes the segments; the page starts it,
// polls its level every 100 ms and notices when it lost the microphone or the service let
// the recording go. The host tells the page its recording's status whenever what the page
// shows of it changes; once it has, the poll reads the last status told instead of asking
// across processes, so a poll that changes nothing costs nothing.
import { SvelteMap } from 'svelte/reactivity';
import {
	invoke,
	listen,
	type HostEvent,
	type V3RecorderStartOptions,
	type V3RecorderStatus,
	type V3SetDeliveryContextOptions
} from '$lib/desktop/host';
import { errorNameOf } from '$lib/recording/shared/capture';
import { newClientId, type AudioV3Engine, type EngineCallbacks, type EngineStatus } from './engine';

export const NATIVE_LEVEL_POLL_MS = 100;
/** The host's event: { recording_id, status } as the level command answers it. */
export const RECORDER_STATUS_EVENT = 'audio-v3:recorder-status';

/** The recorder's status as the native command table declares it (lost_seconds: seconds of
 * audio the recording lost so far, rounded up to a tenth). */
export type NativeRecorderStatus = V3RecorderStatus;

export const nativeRecorder = {
	start: (options: V3RecorderStartOptions) => invoke('audio_v3_recorder_start', { options }),
	level: () => invoke('audio_v3_recorder_level'),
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
	level = $state(0);
	errorName = $state<string | null>(null);
	readonly signalLost = false;
	storageFailing = $state(false);
	lostSeconds = $state(0);
	recordingId = $state<string | null>(null);
	// What each recording of this page lost, kept for the page's life: a later capture does
	// not make an earlier one's loss go away.
	readonly #losses = new SvelteMap<string, number>();
	readonly #callbacks: EngineCallbacks;
	#poll: ReturnType<typeof setInterval> | null = null;
	// What the host told of the running recording: whether it tells at all (a host that
	// does not is asked), and the status not yet applied.
	#told = false;
	#untold: NativeRecorderStatus | null = null;
	#listening: Promise<unknown> | null = null;

	constructor(callbacks: EngineCallbacks) {
		this.#callbacks = callbacks;
	}

	#hear = (event: HostEvent) => {
		const payload = event.payload as { recording_id?: unknown; status?: NativeRecorderStatus; error?: unknown } | null;
		if (!payload || payload.recording_id !== this.recordingId) return;
		// The host can no longer tell: the poll asks again, and the command reports why.
		if (payload.error !== undefined) {
			this.#told = false;
			this.#untold = null;
			return;
		}
		if (typeof payload.status !== 'object' || payload.status === null) return;
		this.#told = true;
		this.#untold = payload.status;
	};

	// Listening starts before the first start, so nothing told of its recording is missed.
	#listenOnce() {
		return (this.#listening ??= listen(RECORDER_STATUS_EVENT, this.#hear).catch((error) =>
			console.warn('[audio-v3] recorder status events unavailable:', error)
		));
	}

	#stopPolling() {
		if (this.#poll !== null) clearInterval(this.#poll);
		this.#poll = null;
	}

	async #onPoll() {
		let answer: NativeRecorderStatus;
		if (this.#told) {
			if (this.#untold === null) return;
			answer = this.#untold;
			this.#untold = null;
		} else {
			try {
				answer = await nativeRecorder.level();
			} catch (error) {
				this.errorName = errorNameOf(error);
				return;
			}
		}
		if (this.status !== 'active') return; // an answer after the stop
		if (!answer?.active || answer.capture_lost || answer.server_invalidated) {
			this.status = 'idle';
			this.level = 0;
			this.storageFailing = false;
			this.#stopPolling();
			this.#callbacks.onLoss(answer?.server_invalidated ? 'RecordingInvalidated' : 'CaptureLost');
			return;
		}
		this.level = Number.isFinite(answer.level) ? answer.level : 0;
		this.storageFailing = answer.storage_failing === true;
		if (typeof answer.lost_seconds === 'number' && Number.isFinite(answer.lost_seconds)) {
			this.lostSeconds = answer.lost_seconds;
			if (answer.lost_seconds > 0 && this.recordingId) this.#losses.set(this.recordingId, answer.lost_seconds);
		}
	}

	lostSecondsOf(recordingId: string): number {
		return this.#losses.get(recordingId) ?? 0;
	}

	async #end(cancel: boolean) {
		this.#stopPolling();
		this.level = 0;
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
		this.errorName = null;
		this.storageFailing = false;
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
			this.#poll = setInterval(() => void this.#onPoll(), NATIVE_LEVEL_POLL_MS);
			return true;
		} catch (error) {
			console.error('[audio-v3] native recorder start failed:', error);
			this.errorName = errorNameOf(error);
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
