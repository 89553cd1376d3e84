// Between the recorder and an engine: the page's microphone claim, the permission and
// preferred-microphone checks of the capture starter, and the audio health monitor.
import {
	claimAudioCapture,
	createCaptureStarter,
	errorNameOf,
	type CaptureStarter,
	type MicrophoneSelection
} from '$lib/recording/shared/capture';
import { AUDIO_V3_RECORDER_ERRORS, type AudioHealthIssue } from './types';
import type { AudioV3Engine } from './engine';
import { createAudioHealthMonitor, type AudioHealthMonitor } from './health-monitor.svelte';

export interface HealthWatchedCapture {
	readonly status: 'idle' | 'starting' | 'recording' | 'error';
	readonly errorName: string | null;
	readonly issues: readonly AudioHealthIssue[];
	readonly mic: MicrophoneSelection;
	start(): Promise<boolean>;
	stop(): Promise<void>;
	cancel(): Promise<void>;
}

export class WatchedCapture implements HealthWatchedCapture {
	readonly mic: MicrophoneSelection;
	readonly #engine: AudioV3Engine;
	readonly #starter: CaptureStarter;
	readonly #monitor: AudioHealthMonitor;
	#ownError = $state<string | null>(null);
	#release: (() => void) | null = null;
	#starting: Promise<boolean> | null = null;
	#ending: Promise<void> | null = null;

	constructor(engine: AudioV3Engine, selection: MicrophoneSelection, now: () => number) {
		this.#engine = engine;
		this.mic = selection;
		this.#starter = createCaptureStarter(engine, selection);
		const changes = engine.onLevelChange ? { onLevelChange: engine.onLevelChange.bind(engine) } : undefined;
		this.#monitor = createAudioHealthMonitor(() => engine.level, now, undefined, changes);
	}

	get status(): HealthWatchedCapture['status'] {
		if (this.#starter.starting) return 'starting';
		if (this.#engine.status === 'error') return 'error';
		if (this.#engine.status === 'active') return 'recording';
		return 'idle';
	}

	get errorName(): string | null {
		return this.#ownError ?? this.#starter.startRefusalReason ?? this.#engine.errorName;
	}

	get issues(): readonly AudioHealthIssue[] {
		return this.#monitor.issues;
	}

	#engineBusy(): boolean {
		return this.#engine.status === 'active' || this.#engine.status === 'starting';
	}

	async start(): Promise<boolean> {
		if (this.#ending) {
			this.#ownError = AUDIO_V3_RECORDER_ERRORS.captureBusy;
			return false;
		}
		if (this.#starter.starting || this.#engineBusy()) return true;
		this.#ownError = null;
		const releaseClaim = claimAudioCapture('recording');
		if (!releaseClaim) {
			this.#ownError = AUDIO_V3_RECORDER_ERRORS.captureBusy;
			return false;
		}
		this.#release = releaseClaim;
		const attempt = (async () => {
			let started = false;
			try {
				started = await this.#starter.start();
			} catch (error) {
				this.#ownError = errorNameOf(error);
			}
			if (started && this.#engine.status === 'active') this.#monitor.start();
			else {
				started = false;
				this.#monitor.stop();
				if (this.#release === releaseClaim) this.#release = null;
				releaseClaim();
				// A refusal always carries a name the page can show.
				if (!this.#ownError && !this.#starter.startRefusalReason && !this.#engine.errorName)
					this.#ownError = this.mic.errorName ?? AUDIO_V3_RECORDER_ERRORS.unknown;
			}
			return started;
		})();
		this.#starting = attempt;
		try {
			return await attempt;
		} finally {
			if (this.#starting === attempt) this.#starting = null;
		}
	}

	stop(): Promise<void> {
		return this.#end(false);
	}

	cancel(): Promise<void> {
		return this.#end(true);
	}

	#end(cancel: boolean): Promise<void> {
		this.#ending ??= (async () => {
			this.#starter.cancel();
			this.#monitor.stop();
			try {
				if (this.#starting) await this.#starting.catch(() => false);
				await (cancel ? this.#engine.cancel() : this.#engine.stop());
			} finally {
				this.#release?.();
				this.#release = null;
				this.#ending = null;
			}
		})();
		return this.#ending;
	}
}

export function createHealthWatchedCapture(engine: AudioV3Engine, selection: MicrophoneSelection, now: () => number): HealthWatchedCapture {
	return new WatchedCapture(engine, selection, now);
}
