// What keeps a page's copy of one service object fresh: one request at a time per object, the
// refresh the user sees, the last error, whether the copy is old enough to refresh on focus,
// and a poll timer whose pace the owner sets from what the copy says.

export interface RefreshOptions {
	/** The user sees this refresh (a spinner); other refreshes stay quiet. */
	visible?: boolean;
	throwOnError?: boolean;
}

export interface CopyRefresherOptions {
	/** Which object the copy is of now; a refresh of the same object joins the one on its way. */
	key(): string;
	/** Fetches a fresh copy and adopts it; true when it was adopted. Throws when the answer is unusable. */
	load(key: string): Promise<boolean>;
	/** Opens the console entry of a failed refresh. */
	logLine: string;
	onError?(error: unknown): void;
	now(): number;
	/** Runs when a refresh has ended, either way. */
	settled?(): void;
	/** The copy the owner fetched itself: its fetch counts as the first refresh's start. */
	loaded?: { key: string; at: number };
}

export class CopyRefresher {
	lastRefreshedAtMs = $state<number | null>(null);
	lastRefreshError = $state<unknown>(null);
	private refreshing = $state(0);
	private inflight: { key: string; promise: Promise<void> } | null = null;
	private lastStart: { key: string; at: number } | null;
	private readonly options: CopyRefresherOptions;

	constructor(options: CopyRefresherOptions) {
		this.options = options;
		this.lastStart = options.loaded ?? null;
	}

	get isRefreshing(): boolean {
		return this.refreshing > 0;
	}

	private run(key: string): Promise<void> {
		const { options } = this;
		this.lastStart = { key, at: options.now() };
		const entry = { key, promise: Promise.resolve() };
		entry.promise = (async () => {
			try {
				if (!(await options.load(key))) return;
				this.lastRefreshError = null;
				this.lastRefreshedAtMs = options.now();
			} catch (error) {
				this.lastRefreshError = error;
				console.error(options.logLine, error);
				options.onError?.(error);
				throw error;
			} finally {
				if (this.inflight === entry) this.inflight = null;
				options.settled?.();
			}
		})();
		this.inflight = entry;
		return entry.promise;
	}

	async refresh({ visible = false, throwOnError = false }: RefreshOptions = {}): Promise<void> {
		const key = this.options.key();
		const promise = this.inflight?.key === key ? this.inflight.promise : this.run(key);
		if (visible) this.refreshing += 1;
		try {
			await promise;
		} catch (error) {
			if (throwOnError) throw error;
		} finally {
			if (visible) this.refreshing -= 1;
		}
	}

	/** Refreshes unless the last refresh of this same object started less than `minIntervalMs` ago; one on its way is joined. */
	refreshIfStale(minIntervalMs: number, options: RefreshOptions = {}): Promise<void> {
		const key = this.options.key();
		const last = this.lastStart;
		const stale = !last || last.key !== key || this.inflight?.key === key || this.options.now() - last.at >= minIntervalMs;
		return stale ? this.refresh(options) : Promise.resolve();
	}
}

/** A repeating poll whose pace may change; null pauses it. */
export class PollTimer {
	private timer: ReturnType<typeof setInterval> | null = null;
	private interval = 0;
	private readonly tick: () => void;

	constructor(tick: () => void) {
		this.tick = tick;
	}

	/** Polls every `interval` ms; a timer already running at that pace goes on as it is. */
	keep(interval: number | null): void {
		if (interval !== null && this.timer !== null && interval === this.interval) return;
		this.restart(interval);
	}

	/** Polls every `interval` ms counted from now. */
	restart(interval: number | null): void {
		this.stop();
		if (interval === null) return;
		this.interval = interval;
		this.timer = setInterval(this.tick, interval);
	}

	stop(): void {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
		this.interval = 0;
	}
}

/** A page's controller of one refreshed copy: what it shows of its refresher's work. */
export abstract class RefreshedCopy {
	protected abstract readonly refresher: CopyRefresher;

	get isRefreshing(): boolean {
		return this.refresher.isRefreshing;
	}
	get lastRefreshedAtMs(): number | null {
		return this.refresher.lastRefreshedAtMs;
	}
	get lastRefreshError(): unknown {
		return this.refresher.lastRefreshError;
	}

	readonly refresh = (opts?: RefreshOptions): Promise<void> => this.refresher.refresh(opts);
}
