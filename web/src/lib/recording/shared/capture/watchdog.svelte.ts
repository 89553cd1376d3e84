// Notices when audio stops arriving: lost after more than 3 s without a block, checked every
// second while the page is visible.

export const CAPTURE_LOST_AFTER_MS = 3_000;
export const CAPTURE_CHECK_EVERY_MS = 1_000;

export function isCaptureSignalLost(lastAudioAt: number, now: number): boolean {
	return now - lastAudioAt > CAPTURE_LOST_AFTER_MS;
}

export interface CaptureLostWatchdog {
	readonly lost: boolean;
	notePcm(): void;
	start(): void;
	stop(): void;
}

export function createCaptureLostWatchdog(now: () => number = () => Date.now()): CaptureLostWatchdog {
	const state = $state({ lost: false });
	let lastAudioAt = 0;
	let timer: ReturnType<typeof setInterval> | null = null;
	const check = () => {
		if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
		state.lost = isCaptureSignalLost(lastAudioAt, now());
	};
	return {
		get lost() {
			return state.lost;
		},
		notePcm() {
			lastAudioAt = now();
			state.lost = false;
		},
		start() {
			lastAudioAt = now();
			state.lost = false;
			timer ??= setInterval(check, CAPTURE_CHECK_EVERY_MS);
		},
		stop() {
			if (timer !== null) clearInterval(timer);
			timer = null;
			state.lost = false;
		}
	};
}
