// Tells the service the user is active: on a trusted interaction while the window is
// visible, and once a minute while audio is being recorded; at most one report a minute per
// user and sign-in, one request at a time, never retried.
import { apiClient } from '$lib/api/client';
import { captureAuthSnapshot, isAuthSnapshotStable, isStaleAuthError } from '$lib/credentials/snapshot';

export const ACTIVITY_INTERVAL_MS = 60000;
const EVENTS = ['pointerdown', 'keydown', 'input', 'wheel'] as const;

export interface SessionActivityOptions {
	getUserId: () => string | number | null;
	isCaptureActive: () => boolean;
	/** The API call; the shared client unless a test gives another. */
	send?: () => Promise<unknown>;
	now?: () => number;
}

export class SessionActivityReporter {
	disposed = false;
	inFlight = false;
	lastAttemptAt = -Infinity;
	lastUserId: string | number | null = null;
	lastGeneration: number | null = null;
	readonly #options: SessionActivityOptions;
	readonly #captureTimer: ReturnType<typeof setInterval>;
	readonly #listener = (event: Event) => {
		if (event.isTrusted && document.visibilityState === 'visible') void this.report();
	};

	constructor(options: SessionActivityOptions) {
		this.#options = options;
		for (const name of EVENTS) document.addEventListener(name, this.#listener, { capture: true, passive: true });
		this.#captureTimer = setInterval(() => {
			if (this.#options.isCaptureActive()) void this.report();
		}, ACTIVITY_INTERVAL_MS);
	}

	async report(): Promise<void> {
		const userId = this.#options.getUserId();
		const snapshot = captureAuthSnapshot();
		if (this.disposed || this.inFlight || userId === null || !isAuthSnapshotStable(snapshot)) return;
		if (typeof navigator !== 'undefined' && navigator.onLine === false) return;
		if (userId !== this.lastUserId || snapshot.generation !== this.lastGeneration) {
			this.lastAttemptAt = -Infinity;
			this.lastUserId = userId;
			this.lastGeneration = snapshot.generation;
		}
		const now = (this.#options.now ?? performance.now.bind(performance))();
		if (now - this.lastAttemptAt < ACTIVITY_INTERVAL_MS) return;
		this.lastAttemptAt = now;
		this.inFlight = true;
		try {
			await (this.#options.send ?? (() => apiClient.POST('/api/accounts/session-activity/')))();
		} catch (error) {
			if (!isStaleAuthError(error) && isAuthSnapshotStable(snapshot))
				console.warn('Session activity was not confirmed; no retry was queued.');
		} finally {
			this.inFlight = false;
		}
	}

	dispose(): void {
		this.disposed = true;
		clearInterval(this.#captureTimer);
		for (const name of EVENTS) document.removeEventListener(name, this.#listener, { capture: true });
	}
}
