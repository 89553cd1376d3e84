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

export class CaptureSignalWatchdog implements CaptureLostWatchdog {
	/** Reactive; only the watchdog writes it. */
	lost = $state(false);
	readonly #now: () => number;
	#lastAudioAt = 0;
	#timer: ReturnType<typeof setInterval> | null = null;

	constructor(now: () => number = () => Date.now()) {
		this.#now = now;
	}

	#check = () => {
		if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
		this.lost = isCaptureSignalLost(this.#lastAudioAt, this.#now());
	};

	notePcm(): void {
		this.#lastAudioAt = this.#now();
		this.lost = false;
	}

	start(): void {
		this.#lastAudioAt = this.#now();
		this.lost = false;
		this.#timer ??= setInterval(this.#check, CAPTURE_CHECK_EVERY_MS);
	}

	stop(): void {
		if (this.#timer !== null) clearInterval(this.#timer);
		this.#timer = null;
		this.lost = false;
	}
}

export function createCaptureLostWatchdog(now: () => number = () => Date.now()): CaptureLostWatchdog {
	return new CaptureSignalWatchdog(now);
}
