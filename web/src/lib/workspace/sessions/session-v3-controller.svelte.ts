// Holds the page's copy of one session of the current path and refreshes it on a schedule
// that follows what the service is doing: fast while a capture or the report is in progress,
// slow while the service may start a report by itself, not at all otherwise.
import type { components } from '$lib/api/schema';

export type SessionV3Detail = components['schemas']['SessionV3Detail'];
export type SessionV3Report = components['schemas']['SessionReport'];

const ACTIVE_CAPTURE = new Set(['recording', 'stopping', 'finalizing', 'interrupted']);

export const hasActiveCapture = (s: SessionV3Detail): boolean => s.recordings.some((r) => ACTIVE_CAPTURE.has(r.status));
export const isReportInProgress = (s: SessionV3Detail): boolean => s.report_status === 'processing' || s.report_status === 'awaiting_transcription';
export const sessionShouldPoll = (s: SessionV3Detail): boolean =>
	hasActiveCapture(s) || isReportInProgress(s) || (s.report_status === 'none' && s.can_generate_report);

export interface SessionV3ControllerOptions {
	fetchSession(uuid: string): Promise<{ data?: SessionV3Detail | null }>;
	focusRefreshMinIntervalMs?: number;
	fastPollMs?: number;
	slowPollMs?: number;
	onError?(error: unknown): void;
	now?(): number;
	/** When the initial copy was fetched; it counts as the first refresh (default: now). */
	loadedAtMs?: number;
}

export function createSessionV3Controller(initial: SessionV3Detail, options: SessionV3ControllerOptions) {
	const now = options.now ?? (() => Date.now());
	const fast = options.fastPollMs ?? 1_500;
	const slow = options.slowPollMs ?? 15_000;
	let current = $state.raw(initial);
	let refreshing = $state(0);
	let lastRefreshedAtMs = $state<number | null>(null);
	let lastRefreshError = $state<unknown>(null);
	let inflight: Promise<void> | null = null;
	// The initial copy was just fetched: returning to the window soon after sends nothing.
	let lastStartMs: number | null = options.loadedAtMs ?? now();
	let enabled = true;
	let destroyed = false;
	let timer: ReturnType<typeof setInterval> | null = null;
	let timerInterval = 0;

	function stopTimer() {
		if (timer !== null) clearInterval(timer);
		timer = null;
		timerInterval = 0;
	}

	function evaluate() {
		if (destroyed || !enabled || !sessionShouldPoll(current)) return stopTimer();
		const interval = hasActiveCapture(current) || isReportInProgress(current) ? fast : slow;
		if (timer !== null && interval === timerInterval) return;
		stopTimer();
		timerInterval = interval;
		timer = setInterval(() => void refresh(), interval);
	}

	function adopt(session: SessionV3Detail) {
		if (destroyed || session.uuid !== current.uuid) return;
		current = session;
		lastRefreshError = null;
		evaluate();
	}

	async function refresh({ visible = false, throwOnError = false }: { visible?: boolean; throwOnError?: boolean } = {}): Promise<void> {
		if (!inflight) {
			lastStartMs = now();
			inflight = (async () => {
				try {
					const answer = await options.fetchSession(current.uuid);
					if (!answer.data) throw new Error('Session v3 detail refresh failed.');
					adopt(answer.data);
					lastRefreshedAtMs = now();
				} catch (error) {
					lastRefreshError = error;
					console.error('[session-v3] detail refresh failed:', error);
					options.onError?.(error);
					throw error;
				} finally {
					inflight = null;
				}
			})();
		}
		const promise = inflight;
		if (visible) refreshing += 1;
		try {
			await promise;
		} catch (error) {
			if (throwOnError) throw error;
		} finally {
			if (visible) refreshing -= 1;
		}
	}

	evaluate();

	return {
		get current() {
			return current;
		},
		get isRefreshing() {
			return refreshing > 0;
		},
		get lastRefreshedAtMs() {
			return lastRefreshedAtMs;
		},
		get lastRefreshError() {
			return lastRefreshError;
		},
		get shouldPoll() {
			return sessionShouldPoll(current);
		},
		adopt,
		updateReport(report: SessionV3Report | null) {
			current = { ...current, report };
		},
		updateTitle(fields: { title?: string; title_source?: string }) {
			current = { ...current, ...fields };
		},
		refresh,
		refreshIfStale({ minIntervalMs = options.focusRefreshMinIntervalMs ?? 30_000, ...rest }: { minIntervalMs?: number; visible?: boolean; throwOnError?: boolean } = {}) {
			if (inflight || lastStartMs === null || now() - lastStartMs >= minIntervalMs) return refresh(rest);
			return Promise.resolve();
		},
		startPolling() {
			enabled = true;
			evaluate();
		},
		stopPolling() {
			enabled = false;
			stopTimer();
		},
		destroy() {
			destroyed = true;
			stopTimer();
		}
	};
}

export type SessionV3Controller = ReturnType<typeof createSessionV3Controller>;
