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

export class MicrophoneCaptureStarter implements CaptureStarter {
	readonly mic: MicrophoneSelection;
	/** Reactive, like the refusal; only the starter writes them. */
	starting = $state(false);
	startRefusalReason = $state<string | null>(null);
	readonly #engine: CaptureEngine;
	#token = 0;

	constructor(engine: CaptureEngine, selection: MicrophoneSelection) {
		this.#engine = engine;
		this.mic = selection;
	}

	async start(): Promise<boolean> {
		if (this.starting) return true;
		const mine = ++this.#token;
		this.starting = true;
		this.startRefusalReason = null;
		const selection = this.mic;
		const ready = await selection.requestPermissionAndRefresh();
		if (mine !== this.#token) return false;
		if (!ready) {
			this.starting = false;
			return false;
		}
		if (selection.preferredUnavailable) {
			this.startRefusalReason = CAPTURE_START_REFUSALS.preferredMicrophoneUnavailable;
			this.starting = false;
			return false;
		}
		let started: boolean;
		try {
			started = await this.#engine.start(selection.captureDeviceId);
		} catch (error) {
			if (mine === this.#token) this.starting = false;
			throw error;
		}
		if (mine === this.#token) {
			this.starting = false;
			return started;
		}
		if (started) await this.#engine.stop();
		return false;
	}

	cancel(): void {
		this.#token++;
		this.starting = false;
	}
}

export function createCaptureStarter(engine: CaptureEngine, selection: MicrophoneSelection): CaptureStarter {
	return new MicrophoneCaptureStarter(engine, selection);
}
