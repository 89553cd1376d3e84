// Holds the page's copy of one session of the current path and refreshes it on a schedule
// that follows what the service is doing: fast while a capture or the report is in progress,
// slow while the service may start a report by itself, not at all otherwise.
import type { components } from '$lib/api/schema';
import { CopyRefresher, PollTimer, type RefreshOptions } from '../copy-refresh.svelte';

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
	let enabled = true;
	let destroyed = false;

	const refresher = new CopyRefresher({
		key: () => current.uuid,
		async load(uuid) {
			const answer = await options.fetchSession(uuid);
			if (!answer.data) throw new Error('Session v3 detail refresh failed.');
			adopt(answer.data);
			return true;
		},
		logLine: '[session-v3] detail refresh failed:',
		onError: options.onError,
		now,
		// The initial copy was just fetched: returning to the window soon after sends nothing.
		loaded: { key: initial.uuid, at: options.loadedAtMs ?? now() }
	});
	// The pace follows the copy; a poll already at the right pace goes on undisturbed.
	const timer = new PollTimer(() => void refresher.refresh());
	function evaluate() {
		if (destroyed || !enabled || !sessionShouldPoll(current)) return timer.stop();
		timer.keep(hasActiveCapture(current) || isReportInProgress(current) ? fast : slow);
	}

	function adopt(session: SessionV3Detail) {
		if (destroyed || session.uuid !== current.uuid) return;
		current = session;
		refresher.lastRefreshError = null;
		evaluate();
	}

	evaluate();

	return {
		get current() {
			return current;
		},
		get isRefreshing() {
			return refresher.isRefreshing;
		},
		get lastRefreshedAtMs() {
			return refresher.lastRefreshedAtMs;
		},
		get lastRefreshError() {
			return refresher.lastRefreshError;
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
		refresh: (opts?: RefreshOptions) => refresher.refresh(opts),
		refreshIfStale: ({ minIntervalMs = options.focusRefreshMinIntervalMs ?? 30_000, ...rest }: { minIntervalMs?: number } & RefreshOptions = {}) =>
			refresher.refreshIfStale(minIntervalMs, rest),
		startPolling() {
			enabled = true;
			evaluate();
		},
		stopPolling() {
			enabled = false;
			timer.stop();
		},
		destroy() {
			destroyed = true;
			timer.stop();
		}
	};
}

export type SessionV3Controller = ReturnType<typeof createSessionV3Controller>;
