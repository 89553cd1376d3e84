// The desktop capture engine: the native recorder writes the segments; the page starts it,
// polls its level every 100 ms and notices when it lost the microphone or the service let
// the recording go. The host tells the page its recording's status whenever what the page
// shows of it changes; once it has, the poll reads the last status told instead of asking
// across processes, so a poll that changes nothing costs nothing.
import { invoke, listen, type HostEvent } from '$lib/desktop/host';
import { errorNameOf } from '$lib/recording/shared/capture';
import { newClientId, type AudioV3Engine, type EngineCallbacks, type EngineStatus } from './engine';

export const NATIVE_LEVEL_POLL_MS = 100;
/** The host's event: { recording_id, status } as the level command answers it. */
export const RECORDER_STATUS_EVENT = 'audio-v3:recorder-status';

export interface NativeRecorderStatus {
	active: boolean;
	level: number;
	capture_lost: boolean;
	server_invalidated: boolean;
	storage_failing: boolean;
	/** Seconds of audio the recording lost so far (rounded up to a tenth). */
	lost_seconds?: number;
}

export const nativeRecorder = {
	start: (options: { device_id: string | null; recording_id: string }) =>
		invoke('audio_v3_recorder_start', { options }) as Promise<NativeRecorderStatus>,
	level: () => invoke('audio_v3_recorder_level') as Promise<NativeRecorderStatus>,
	stop: () => invoke('audio_v3_recorder_stop'),
	cancel: () => invoke('audio_v3_recorder_cancel'),
	setDeliveryContext: (options: { recording_id: string; session_uuid: string; client_instance_id: string }) =>
		invoke('audio_v3_recording_set_delivery_context', { options }),
	discard: async (recordingId: string): Promise<void> => {
		await invoke('audio_v3_recorder_discard_recording', { options: { recording_id: recordingId } });
	}
};

export function createNativeAudioV3Engine(callbacks: EngineCallbacks): AudioV3Engine {
	const state = $state({
		status: 'idle' as EngineStatus,
		level: 0,
		errorName: null as string | null,
		storageFailing: false,
		lostSeconds: 0,
		recordingId: null as string | null
	});
	let poll: ReturnType<typeof setInterval> | null = null;
	// What the host told of the running recording: whether it tells at all (a host that
	// does not is asked), and the status not yet applied.
	let told = false;
	let untold: NativeRecorderStatus | null = null;
	let listening: Promise<unknown> | null = null;
	const hear = (event: HostEvent) => {
		const payload = event.payload as { recording_id?: unknown; status?: NativeRecorderStatus; error?: unknown } | null;
		if (!payload || payload.recording_id !== state.recordingId) return;
		// The host can no longer tell: the poll asks again, and the command reports why.
		if (payload.error !== undefined) {
			told = false;
			untold = null;
			return;
		}
		if (typeof payload.status !== 'object' || payload.status === null) return;
		told = true;
		untold = payload.status;
	};
	// Listening starts before the first start, so nothing told of its recording is missed.
	const listenOnce = () =>
		(listening ??= listen(RECORDER_STATUS_EVENT, hear).catch((error) =>
			console.warn('[audio-v3] recorder status events unavailable:', error)
		));

	const stopPolling = () => {
		if (poll !== null) clearInterval(poll);
		poll = null;
	};

	const onPoll = async () => {
		let answer: NativeRecorderStatus;
		if (told) {
			if (untold === null) return;
			answer = untold;
			untold = null;
		} else {
			try {
				answer = await nativeRecorder.level();
			} catch (error) {
				state.errorName = errorNameOf(error);
				return;
			}
		}
		if (state.status !== 'active') return; // an answer after the stop
		if (!answer?.active || answer.capture_lost || answer.server_invalidated) {
			state.status = 'idle';
			state.level = 0;
			state.storageFailing = false;
			stopPolling();
			callbacks.onLoss(answer?.server_invalidated ? 'RecordingInvalidated' : 'CaptureLost');
			return;
		}
		state.level = Number.isFinite(answer.level) ? answer.level : 0;
		state.storageFailing = answer.storage_failing === true;
		if (typeof answer.lost_seconds === 'number' && Number.isFinite(answer.lost_seconds)) state.lostSeconds = answer.lost_seconds;
	};

	const end = async (cancel: boolean) => {
		stopPolling();
		state.level = 0;
		try {
			const folder = await (cancel ? nativeRecorder.cancel() : nativeRecorder.stop());
			console.info(`[audio-v3] native recording ${cancel ? 'cancelled' : 'stopped'}:`, folder);
		} catch (error) {
			console.error(`[audio-v3] native recorder ${cancel ? 'cancel' : 'stop'} failed:`, error);
		}
		if (state.status !== 'error') state.status = 'idle';
	};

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
			return false;
		},
		get storageFailing() {
			return state.storageFailing;
		},
		get lostSeconds() {
			return state.lostSeconds;
		},
		get recordingId() {
			return state.recordingId;
		},
		async start(deviceId) {
			if (state.status === 'active' || state.status === 'starting') return true;
			state.status = 'starting';
			state.errorName = null;
			state.storageFailing = false;
			state.lostSeconds = 0;
			const recordingId = newClientId('r');
			await listenOnce();
			state.recordingId = recordingId;
			told = false;
			untold = null;
			try {
				const answer = await nativeRecorder.start({ device_id: deviceId, recording_id: recordingId });
				if (!answer?.active) {
					state.status = 'error';
					return false;
				}
				state.level = Number.isFinite(answer.level) ? answer.level : 0;
				state.status = 'active';
				poll = setInterval(() => void onPoll(), NATIVE_LEVEL_POLL_MS);
				return true;
			} catch (error) {
				console.error('[audio-v3] native recorder start failed:', error);
				state.errorName = errorNameOf(error);
				await end(false);
				state.status = 'error';
				return false;
			}
		},
		stop: () => end(false),
		cancel: () => end(true)
	};
}
