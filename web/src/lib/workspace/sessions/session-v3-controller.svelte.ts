// Holds the page's copy of one session of the current path and refreshes it on a schedule
// that follows what the service is doing: fast while a capture or the report is in progress,
// slow while the service may start a report by itself, not at all otherwise.
import type { components } from '$lib/api/schema';
import { CopyRefresher, PollTimer, RefreshedCopy, type RefreshOptions } from '../copy-refresh.svelte';

export type SessionV3Detail = components['schemas']['SessionV3Detail'];
export type SessionV3Report = components['schemas']['SessionReport'];

const ACTIVE_CAPTURE = new Set(['recording', 'stopping', 'finalizing', 'interrupted']);

export const hasActiveCapture = (s: SessionV3Detail): boolean => s.recordings.some((r) => ACTIVE_CAPTURE.has(r.status));
export const isReportInProgress = (s: SessionV3Detail): boolean =>
	s.report_status === 'processing' || s.report_status === 'awaiting_transcription';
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

export class SessionV3Controller extends RefreshedCopy {
	protected readonly refresher: CopyRefresher;
	#current: SessionV3Detail;
	readonly #options: SessionV3ControllerOptions;
	readonly #fast: number;
	readonly #slow: number;
	// The pace follows the copy; a poll already at the right pace goes on undisturbed.
	readonly #timer: PollTimer;
	#enabled = true;
	#destroyed = false;

	constructor(initial: SessionV3Detail, options: SessionV3ControllerOptions) {
		super();
		this.#current = $state.raw(initial);
		this.#options = options;
		this.#fast = options.fastPollMs ?? 1_500;
		this.#slow = options.slowPollMs ?? 15_000;
		const now = options.now ?? (() => Date.now());
		this.refresher = new CopyRefresher({
			key: () => this.#current.uuid,
			load: async (uuid) => {
				const answer = await options.fetchSession(uuid);
				if (!answer.data) throw new Error('Session v3 detail refresh failed.');
				this.adopt(answer.data);
				return true;
			},
			logLine: '[session-v3] detail refresh failed:',
			onError: options.onError,
			now,
			// The initial copy was just fetched: returning to the window soon after sends nothing.
			loaded: { key: initial.uuid, at: options.loadedAtMs ?? now() }
		});
		this.#timer = new PollTimer(() => void this.refresher.refresh());
		this.#evaluate();
	}

	get current(): SessionV3Detail {
		return this.#current;
	}
	get shouldPoll(): boolean {
		return sessionShouldPoll(this.#current);
	}

	#evaluate(): void {
		if (this.#destroyed || !this.#enabled || !sessionShouldPoll(this.#current)) return this.#timer.stop();
		this.#timer.keep(hasActiveCapture(this.#current) || isReportInProgress(this.#current) ? this.#fast : this.#slow);
	}

	readonly adopt = (session: SessionV3Detail): void => {
		if (this.#destroyed || session.uuid !== this.#current.uuid) return;
		this.#current = session;
		this.refresher.lastRefreshError = null;
		this.#evaluate();
	};
	readonly updateReport = (report: SessionV3Report | null): void => {
		this.#current = { ...this.#current, report };
	};
	readonly updateTitle = (fields: { title?: string; title_source?: string }): void => {
		this.#current = { ...this.#current, ...fields };
	};
	readonly refreshIfStale = ({
		minIntervalMs = this.#options.focusRefreshMinIntervalMs ?? 30_000,
		...rest
	}: { minIntervalMs?: number } & RefreshOptions = {}): Promise<void> => this.refresher.refreshIfStale(minIntervalMs, rest);
	readonly startPolling = (): void => {
		this.#enabled = true;
		this.#evaluate();
	};
	readonly stopPolling = (): void => {
		this.#enabled = false;
		this.#timer.stop();
	};
	readonly destroy = (): void => {
		this.#destroyed = true;
		this.#timer.stop();
	};
}
