// Watches the capture level for a microphone that records nothing useful: fewer than a
// second of audio above −55 dBFS in the last minute of continuous observation.
import type { AudioHealthIssue, AudioHealthIssueCode } from './types';

export const LOW_ACTIVITY = Object.freeze({
	windowMs: 60_000,
	bucketMs: 100,
	minActiveMs: 1_000,
	/** The native recorder tells a hidden page of crossings of this floor only: keep them equal. */
	floorDbfs: -55,
	/** Ticks further apart than this mean the page slept: the window starts again. */
	maxGapMs: 1_000
});

export interface LowActivityParameters {
	windowMs: number;
	bucketMs: number;
	minActiveMs: number;
	floorDbfs: number;
	maxGapMs: number;
}

export function hasAudioHealthIssue(issues: readonly AudioHealthIssue[], code: AudioHealthIssueCode): boolean {
	return issues.some((issue) => issue.code === code);
}

/** The detector alone: feed it observations, ask it for the issues. */
export class LowActivityDetector {
	readonly #p: LowActivityParameters;
	readonly #threshold: number;
	readonly #minActiveBuckets: number;
	#active: number[] = [];
	#resetAt: number | null = null;
	#lastAt: number | null = null;

	constructor(parameters: LowActivityParameters = LOW_ACTIVITY) {
		if (!(parameters.windowMs > 0) || !(parameters.bucketMs > 0) || !(parameters.minActiveMs > 0) || !(parameters.maxGapMs > 0))
			throw new RangeError('Audio health detector requires positive time windows.');
		this.#p = parameters;
		this.#threshold = 10 ** (parameters.floorDbfs / 20);
		this.#minActiveBuckets = Math.ceil(parameters.minActiveMs / parameters.bucketMs);
	}

	reset(at: number | null = null): void {
		this.#active = [];
		this.#resetAt = at;
		this.#lastAt = at;
	}

	observe(rawRms: number, at: number): void {
		if (!Number.isFinite(at)) throw new RangeError('Audio health observation requires a finite monotonic time.');
		if (this.#resetAt === null || this.#lastAt === null || at - this.#lastAt > this.#p.maxGapMs) this.reset(at);
		this.#lastAt = at;
		const bucket = Math.floor(at / this.#p.bucketMs);
		if (Number.isFinite(rawRms) && rawRms >= this.#threshold && this.#active[this.#active.length - 1] !== bucket) this.#active.push(bucket);
		const oldest = Math.floor((at - this.#p.windowMs) / this.#p.bucketMs);
		let drop = 0;
		while (drop < this.#active.length && this.#active[drop] <= oldest) drop++;
		if (drop > 0) this.#active.splice(0, drop);
	}

	issues(): AudioHealthIssue[] {
		if (this.#resetAt === null || this.#lastAt === null) return [];
		if (this.#lastAt - this.#resetAt < this.#p.windowMs) return [];
		return this.#active.length < this.#minActiveBuckets ? [{ code: 'sustained_low_activity', confidence: 'low' }] : [];
	}
}

export interface AudioHealthMonitor {
	readonly issues: readonly AudioHealthIssue[];
	start(): void;
	stop(): void;
}

const sameIssues = (a: readonly AudioHealthIssue[], b: readonly AudioHealthIssue[]) =>
	a.length === b.length && a.every((issue, i) => issue.code === b[i].code && issue.confidence === b[i].confidence);

// What both watches share: the detector, the published issues (replaced only when their
// contents change) and the timer that runs while started.
abstract class DetectorWatch implements AudioHealthMonitor {
	/** Reactive; only the monitor writes it. */
	issues = $state<AudioHealthIssue[]>([]);
	protected readonly detector: LowActivityDetector;
	protected readonly now: () => number;
	protected readonly parameters: LowActivityParameters;
	#timer: ReturnType<typeof setInterval> | null = null;

	constructor(now: () => number, parameters: LowActivityParameters) {
		this.detector = new LowActivityDetector(parameters);
		this.now = now;
		this.parameters = parameters;
	}

	protected publish() {
		const next = this.detector.issues();
		if (!sameIssues(next, this.issues)) this.issues = next;
	}

	#started = false;

	/** Resets the detector and runs `tick` every `periodMs` until stopped; false when already started. */
	protected run(tick: () => void, periodMs: number): boolean {
		if (this.#started) return false;
		this.#started = true;
		this.detector.reset(null);
		this.#timer = setInterval(tick, periodMs);
		return true;
	}

	/** Holds the timer (the detector keeps what it saw), or runs it again, while started. */
	protected holdTimer(held: boolean, tick: () => void, periodMs: number) {
		if (!this.#started) return;
		if (held && this.#timer !== null) {
			clearInterval(this.#timer);
			this.#timer = null;
		} else if (!held) this.#timer ??= setInterval(tick, periodMs);
	}

	abstract start(): void;

	stop(): void {
		if (this.#timer !== null) clearInterval(this.#timer);
		this.#timer = null;
		this.#started = false;
		this.detector.reset(null);
		if (this.issues.length) this.issues = [];
	}
}

/** Samples `level()` every bucket while started; `issues` changes only when its contents do. */
export class LowActivityMonitor extends DetectorWatch {
	readonly #level: () => number;

	constructor(level: () => number, now: () => number, parameters: LowActivityParameters = LOW_ACTIVITY) {
		super(now, parameters);
		this.#level = level;
	}

	#tick = () => {
		this.detector.observe(this.#level(), this.now());
		this.publish();
	};

	start(): void {
		this.run(this.#tick, this.parameters.bucketMs);
	}
}

/** A level that says when it changes: between two changes it holds. */
export interface LevelChanges {
	/** `agoMs`: how long before it was heard the change happened (a change told late). */
	onLevelChange(listener: (level: number, agoMs: number) => void): () => void;
}

/** How often a monitor following a level's changes looks at the window. */
export const FOLLOWED_CHECK_MS = 1_000;

/** Whether the page is hidden (window unmapped or minimised), and when that changes. */
export interface PageHidden {
	hidden(): boolean;
	onChange(listener: () => void): () => void;
}

const documentHidden: PageHidden = {
	hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
	onChange(listener) {
		if (typeof document === 'undefined') return () => {};
		document.addEventListener('visibilitychange', listener);
		return () => document.removeEventListener('visibilitychange', listener);
	}
};

/**
 * The same watch for a level that says when it changes (the desktop recorder's): the level
 * it held is observed at every bucket as a timer every 100 ms would have, but the buckets are
 * filled in when it changes and once a second, so the page wakes up once a second instead of
 * ten times. Two wakes more than two seconds apart mean the page slept: the window starts
 * again, as it does for the sampling monitor. While the page is hidden nothing it shows can
 * change, so no timer runs: the host still tells every crossing of the activity floor (held
 * back up to a second, each with its age), and the window is filled in with the level held
 * in between as soon as the page shows again.
 */
export class FollowingLowActivityMonitor extends DetectorWatch {
	readonly #level: () => number;
	readonly #changes: LevelChanges;
	#unlisten: (() => void) | null = null;
	readonly #page: PageHidden;
	#unlistenPage: (() => void) | null = null;
	#held = 0;
	#next = 0;
	#awakeAt = 0;
	// Since the page was hidden no timer runs: a long time between two looks is no sleep.
	#timerHeld = false;

	constructor(
		level: () => number,
		changes: LevelChanges,
		now: () => number,
		parameters: LowActivityParameters = LOW_ACTIVITY,
		page: PageHidden = documentHidden
	) {
		super(now, parameters);
		this.#level = level;
		this.#changes = changes;
		this.#page = page;
	}

	// Observes the level held at every bucket up to `at`. After a sleep nothing is known of
	// the time in between: the one observation at `at` starts the detector's window again.
	#catchUp(at: number) {
		if (!this.#timerHeld && at - this.#awakeAt > FOLLOWED_CHECK_MS + this.parameters.maxGapMs) this.#next = at;
		this.#awakeAt = Math.max(this.#awakeAt, at);
		while (this.#next <= at) {
			this.detector.observe(this.#held, this.#next);
			this.#next += this.parameters.bucketMs;
		}
	}

	#check = () => {
		this.#catchUp(this.now());
		this.publish();
	};

	start(): void {
		if (!this.run(this.#check, FOLLOWED_CHECK_MS)) return;
		const at = this.now();
		this.#held = this.#level();
		this.#next = at + this.parameters.bucketMs;
		this.#awakeAt = at;
		this.#unlisten = this.#changes.onLevelChange((level, agoMs = 0) => {
			this.#catchUp(this.now() - agoMs);
			this.#held = level;
		});
		this.#unlistenPage = this.#page.onChange(this.#pageChanged);
		this.#pageChanged();
	}

	#pageChanged = () => {
		const hidden = this.#page.hidden();
		if (hidden === this.#timerHeld) return;
		if (!hidden) this.#check(); // at once, before the first tick
		this.#timerHeld = hidden;
		this.holdTimer(hidden, this.#check, FOLLOWED_CHECK_MS);
	};

	stop(): void {
		this.#unlisten?.();
		this.#unlisten = null;
		this.#unlistenPage?.();
		this.#unlistenPage = null;
		this.#timerHeld = false;
		super.stop();
	}
}

/** The watch of `level`: following its changes when it tells them, else sampling it every bucket. */
export function createAudioHealthMonitor(
	level: () => number,
	now: () => number,
	parameters: LowActivityParameters = LOW_ACTIVITY,
	changes?: LevelChanges,
	page?: PageHidden
): AudioHealthMonitor {
	return changes ? new FollowingLowActivityMonitor(level, changes, now, parameters, page) : new LowActivityMonitor(level, now, parameters);
}
