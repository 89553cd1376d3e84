// Checks permission and the preferred microphone before an engine starts, so a start never
// opens another microphone behind the user's back and a slow prompt cannot start a capture
// the user has already cancelled.
import { CAPTURE_START_REFUSALS, type MicrophoneSelection } from './microphone-selection.svelte';

export interface CaptureEngine {
	start(deviceId: string | null): Promise<boolean>;
	stop(): Promise<unknown> | unknown;
}

export interface CaptureStarter {
	readonly mic: MicrophoneSelection;
	readonly starting: boolean;
	readonly startRefusalReason: string | null;
	start(): Promise<boolean>;
	cancel(): void;
}

export function createCaptureStarter(engine: CaptureEngine, selection: MicrophoneSelection): CaptureStarter {
	const state = $state({ starting: false, refusal: null as string | null });
	let token = 0;

	async function start(): Promise<boolean> {
		if (state.starting) return true;
		const mine = ++token;
		state.starting = true;
		state.refusal = null;
		const ready = await selection.requestPermissionAndRefresh();
		if (mine !== token) return false;
		if (!ready) {
			state.starting = false;
			return false;
		}
		if (selection.preferredUnavailable) {
			state.refusal = CAPTURE_START_REFUSALS.preferredMicrophoneUnavailable;
			state.starting = false;
			return false;
		}
		let started: boolean;
		try {
			started = await engine.start(selection.captureDeviceId);
		} catch (error) {
			if (mine === token) state.starting = false;
			throw error;
		}
		if (mine === token) {
			state.starting = false;
			return started;
		}
		if (started) await engine.stop();
		return false;
	}

	return {
		get mic() {
			return selection;
		},
		get starting() {
			return state.starting;
		},
		get startRefusalReason() {
			return state.refusal;
		},
		start,
		cancel() {
			token++;
			state.starting = false;
		}
	};
}
