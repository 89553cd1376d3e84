// Between the recorder and an engine: the page's microphone claim, the permission and
// preferred-microphone checks of the capture starter, and the audio health monitor.
import { claimAudioCapture, createCaptureStarter, errorNameOf, type MicrophoneSelection } from '$lib/recording/shared/capture';
import { AUDIO_V3_RECORDER_ERRORS, type AudioHealthIssue } from './types';
import type { AudioV3Engine } from './engine';
import { createAudioHealthMonitor } from './health-monitor.svelte';

export interface HealthWatchedCapture {
	readonly status: 'idle' | 'starting' | 'recording' | 'error';
	readonly errorName: string | null;
	readonly issues: readonly AudioHealthIssue[];
	readonly mic: MicrophoneSelection;
	start(): Promise<boolean>;
	stop(): Promise<void>;
	cancel(): Promise<void>;
}

export function createHealthWatchedCapture(engine: AudioV3Engine, selection: MicrophoneSelection, now: () => number): HealthWatchedCapture {
	const starter = createCaptureStarter(engine, selection);
	const monitor = createAudioHealthMonitor(() => engine.level, now);
	const state = $state({ ownError: null as string | null });
	let release: (() => void) | null = null;
	let starting: Promise<boolean> | null = null;
	let ending: Promise<void> | null = null;

	const engineBusy = () => engine.status === 'active' || engine.status === 'starting';

	async function start(): Promise<boolean> {
		if (ending) {
			state.ownError = AUDIO_V3_RECORDER_ERRORS.captureBusy;
			return false;
		}
		if (starter.starting || engineBusy()) return true;
		state.ownError = null;
		const releaseClaim = claimAudioCapture('recording');
		if (!releaseClaim) {
			state.ownError = AUDIO_V3_RECORDER_ERRORS.captureBusy;
			return false;
		}
		release = releaseClaim;
		const attempt = (async () => {
			let started = false;
			try {
				started = await starter.start();
			} catch (error) {
				state.ownError = errorNameOf(error);
			}
			if (started && engine.status === 'active') monitor.start();
			else {
				started = false;
				monitor.stop();
				if (release === releaseClaim) release = null;
				releaseClaim();
				// A refusal always carries a name the page can show.
				if (!state.ownError && !starter.startRefusalReason && !engine.errorName)
					state.ownError = selection.errorName ?? AUDIO_V3_RECORDER_ERRORS.unknown;
			}
			return started;
		})();
		starting = attempt;
		try {
			return await attempt;
		} finally {
			if (starting === attempt) starting = null;
		}
	}

	function end(cancel: boolean): Promise<void> {
		ending ??= (async () => {
			starter.cancel();
			monitor.stop();
			try {
				if (starting) await starting.catch(() => false);
				await (cancel ? engine.cancel() : engine.stop());
			} finally {
				release?.();
				release = null;
				ending = null;
			}
		})();
		return ending;
	}

	return {
		get status() {
			if (starter.starting) return 'starting';
			if (engine.status === 'error') return 'error';
			if (engine.status === 'active') return 'recording';
			return 'idle';
		},
		get errorName() {
			return state.ownError ?? starter.startRefusalReason ?? engine.errorName;
		},
		get issues() {
			return monitor.issues;
		},
		get mic() {
			return selection;
		},
		start,
		stop: () => end(false),
		cancel: () => end(true)
	};
}
