import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { CloseRequestedEvent } from '$lib/desktop/bridge';
import { createAudioHealthMonitor, LOW_ACTIVITY, LowActivityDetector } from '$lib/recording/v3/health-monitor.svelte';
import { createRecordingCloseHandler } from '$lib/recording/v3/close-guard';
import { createPowerHold } from '$lib/recording/shared/power';
import { captureBarState, captureHoldsThePage } from '$lib/recording/v3/status-bar';
import { hasAudioHealthIssue } from '$lib/recording/v3';

afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const QUIET = 0.001; // below −55 dBFS (≈ 0.00178)
const SPEECH = 0.05;

/** Observes every 100 ms from `from` to `to` (exclusive) with the level the function gives. */
function feed(detector: LowActivityDetector, from: number, to: number, level: (t: number) => number) {
	for (let t = from; t < to; t += 100) detector.observe(level(t), t);
}

describe('sustained low activity', () => {
	it.each([
		{ name: 'a minute below the floor raises it', run: (d: LowActivityDetector) => feed(d, 0, 60_100, () => QUIET), raised: true },
		{
			name: '59.9 s below the floor is not yet a full window',
			run: (d: LowActivityDetector) => feed(d, 0, 60_000, () => QUIET),
			raised: false
		},
		{
			name: 'ten active buckets in the last minute keep it absent',
			run: (d: LowActivityDetector) => feed(d, 0, 70_000, (t) => (t >= 30_000 && t < 31_000 ? SPEECH : QUIET)),
			raised: false
		},
		{
			name: 'nine active buckets do not',
			run: (d: LowActivityDetector) => feed(d, 0, 70_000, (t) => (t >= 30_000 && t < 30_900 ? SPEECH : QUIET)),
			raised: true
		},
		{
			name: 'speech older than the window no longer counts',
			run: (d: LowActivityDetector) => feed(d, 0, 62_000, (t) => (t < 1_500 ? SPEECH : QUIET)),
			raised: true
		},
		{
			name: 'a 2-second gap (the page slept) restarts the window',
			run: (d: LowActivityDetector) => {
				feed(d, 0, 40_000, () => QUIET);
				feed(d, 42_000, 90_000, () => QUIET);
			},
			raised: false
		},
		{
			name: '… and a full minute after the gap raises it',
			run: (d: LowActivityDetector) => {
				feed(d, 0, 40_000, () => QUIET);
				feed(d, 42_000, 102_100, () => QUIET);
			},
			raised: true
		},
		{ name: 'non-finite levels count as silence', run: (d: LowActivityDetector) => feed(d, 0, 60_100, () => Number.NaN), raised: true }
	])('$name', ({ run, raised }) => {
		const detector = new LowActivityDetector();
		run(detector);
		expect(hasAudioHealthIssue(detector.issues(), 'sustained_low_activity')).toBe(raised);
		if (raised) expect(detector.issues()).toEqual([{ code: 'sustained_low_activity', confidence: 'low' }]);
	});

	it('refuses bad times and parameters', () => {
		expect(() => new LowActivityDetector().observe(0, Number.NaN)).toThrow('Audio health observation requires a finite monotonic time.');
		expect(() => new LowActivityDetector({ ...LOW_ACTIVITY, windowMs: 0 })).toThrow(
			'Audio health detector requires positive time windows.'
		);
	});

	it('the monitor ticks every 100 ms, replaces its list only on change and clears it on stop', () => {
		vi.useFakeTimers();
		let clock = 0;
		const monitor = createAudioHealthMonitor(
			() => QUIET,
			() => (clock += 100)
		);
		monitor.start();
		vi.advanceTimersByTime(60_000);
		expect(monitor.issues).toEqual([]);
		vi.advanceTimersByTime(200);
		const raised = monitor.issues;
		expect(raised).toEqual([{ code: 'sustained_low_activity', confidence: 'low' }]);
		vi.advanceTimersByTime(1_000);
		expect(monitor.issues).toBe(raised);
		monitor.stop();
		flushSync();
		expect(monitor.issues).toEqual([]);
	});
});

describe('sustained low activity of a level that tells its changes', () => {
	// [from ms, level] steps; `sleep` jumps the clock without any timer firing (the page slept).
	type Step = { at: number; level?: number; sleep?: number };
	it.each<{ name: string; steps: Step[]; until: number; raisedAt: number | null }>([
		{ name: 'a minute below the floor', steps: [], until: 65_000, raisedAt: 61_000 },
		{
			name: 'a second of speech in the minute',
			steps: [
				{ at: 30_000, level: SPEECH },
				{ at: 31_000, level: QUIET }
			],
			until: 95_000,
			raisedAt: 91_000
		},
		{
			name: '0.9 s of speech in the minute',
			steps: [
				{ at: 30_000, level: SPEECH },
				{ at: 30_900, level: QUIET }
			],
			until: 70_000,
			raisedAt: 61_000
		},
		{ name: 'speech throughout', steps: [{ at: 500, level: SPEECH }], until: 70_000, raisedAt: null },
		{
			name: 'speech then silence',
			steps: [
				{ at: 0, level: SPEECH },
				{ at: 1_500, level: QUIET }
			],
			until: 70_000,
			raisedAt: 61_000
		},
		{ name: 'a sleep restarts the window', steps: [{ at: 40_000, sleep: 5_000 }], until: 110_000, raisedAt: 106_000 }
	])('$name: the monitor following changes says what the sampling one says', ({ steps, until, raisedAt }) => {
		vi.useFakeTimers();
		vi.setSystemTime(0);
		let level = QUIET;
		const listeners = new Set<(level: number, agoMs: number) => void>();
		const changes = {
			onLevelChange(listener: (level: number, agoMs: number) => void) {
				listeners.add(listener);
				return () => listeners.delete(listener);
			}
		};
		const now = () => Date.now();
		const sampling = createAudioHealthMonitor(() => level, now);
		const following = createAudioHealthMonitor(() => level, now, LOW_ACTIVITY, changes);
		sampling.start();
		following.start();
		const raised = (m: { issues: readonly { code: string }[] }) => hasAudioHealthIssue(m.issues as never, 'sustained_low_activity');
		let firstRaised: number | null = null;
		const compareUntil = (to: number) => {
			// Both have looked at the same time at each whole second.
			for (let t = Math.ceil((Date.now() + 1) / 1_000) * 1_000; t <= to; t += 1_000) {
				vi.advanceTimersByTime(t - Date.now());
				expect(raised(following), `at ${t} ms`).toBe(raised(sampling));
				if (firstRaised === null && raised(sampling)) firstRaised = t;
			}
			vi.advanceTimersByTime(to - Date.now());
		};
		for (const step of steps) {
			compareUntil(step.at);
			if (step.sleep) vi.setSystemTime(Date.now() + step.sleep);
			if (step.level !== undefined) {
				level = step.level;
				for (const listener of listeners) listener(level, 0);
			}
		}
		compareUntil(until);
		expect(firstRaised).toBe(raisedAt);
		sampling.stop();
		following.stop();
		expect(listeners.size).toBe(0);
	});

	it.each<{ name: string; speech: [number, number] | null; toldAt?: number; raised: boolean }>([
		{ name: 'a hidden minute below the floor', speech: null, raised: true },
		{ name: 'a second of speech told while hidden', speech: [30_000, 31_500], raised: false },
		{ name: 'a second of speech told later, each change with its age', speech: [30_000, 31_500], toldAt: 32_400, raised: false }
	])('$name: no timer runs while the page is hidden, and the verdict is there as it shows', ({ speech, toldAt, raised }) => {
		vi.useFakeTimers();
		vi.setSystemTime(0);
		let hidden = false;
		const pageListeners = new Set<() => void>();
		const page = {
			hidden: () => hidden,
			onChange(listener: () => void) {
				pageListeners.add(listener);
				return () => pageListeners.delete(listener);
			}
		};
		const levelListeners = new Set<(level: number, agoMs: number) => void>();
		const tell = (level: number, agoMs = 0) => levelListeners.forEach((listener) => listener(level, agoMs));
		const changes = {
			onLevelChange(listener: (level: number, agoMs: number) => void) {
				levelListeners.add(listener);
				return () => levelListeners.delete(listener);
			}
		};
		const monitor = createAudioHealthMonitor(
			() => QUIET,
			() => Date.now(),
			LOW_ACTIVITY,
			changes,
			page
		);
		monitor.start();
		vi.advanceTimersByTime(5_000);
		hidden = true;
		pageListeners.forEach((listener) => listener());
		expect(vi.getTimerCount()).toBe(0);
		if (speech && toldAt !== undefined) {
			vi.advanceTimersByTime(toldAt - Date.now());
			tell(SPEECH, toldAt - speech[0]);
			tell(QUIET, toldAt - speech[1]);
		} else if (speech) {
			vi.advanceTimersByTime(speech[0] - Date.now());
			tell(SPEECH);
			vi.advanceTimersByTime(speech[1] - Date.now());
			tell(QUIET);
		}
		vi.advanceTimersByTime(70_000 - Date.now());
		expect(hasAudioHealthIssue(monitor.issues as never, 'sustained_low_activity')).toBe(false);
		hidden = false;
		pageListeners.forEach((listener) => listener());
		expect(hasAudioHealthIssue(monitor.issues as never, 'sustained_low_activity')).toBe(raised);
		expect(vi.getTimerCount()).toBe(1);
		monitor.stop();
		expect(pageListeners.size).toBe(0);
		expect(vi.getTimerCount()).toBe(0);
	});

	it('it wakes the page once a second, not every bucket', () => {
		vi.useFakeTimers();
		const monitor = createAudioHealthMonitor(
			() => QUIET,
			() => Date.now(),
			LOW_ACTIVITY,
			{ onLevelChange: () => () => {} }
		);
		const interval = vi.spyOn(globalThis, 'setInterval');
		monitor.start();
		expect(interval).toHaveBeenCalledTimes(1);
		expect(interval.mock.calls[0][1]).toBe(1_000);
		monitor.stop();
	});
});

describe('window close while recording', () => {
	const texts = () => ({
		title: 'Capture in progress',
		message: 'A capture is in progress.',
		quitLabel: 'Quit',
		keepLabel: 'Keep capturing'
	});

	it.each([
		{ name: 'not capturing: the close goes through', capturing: false, answer: true, prevented: false, stopped: 0, destroyed: 0 },
		{
			name: '"Keep capturing" keeps the window and the recording',
			capturing: true,
			answer: false,
			prevented: true,
			stopped: 0,
			destroyed: 0
		},
		{ name: '"Quit" stops, then closes', capturing: true, answer: true, prevented: true, stopped: 1, destroyed: 1 }
	])('$name', async ({ capturing, answer, prevented, stopped, destroyed }) => {
		const stop = vi.fn(async () => {});
		const destroyWindow = vi.fn(async () => {});
		const ask = vi.fn(async () => answer);
		const handler = createRecordingCloseHandler({ isCapturing: () => capturing, stop, texts, ask, destroyWindow });
		const event = new CloseRequestedEvent();
		await handler(event);
		expect(event.defaultPrevented).toBe(prevented);
		expect(ask).toHaveBeenCalledTimes(capturing ? 1 : 0);
		expect(stop).toHaveBeenCalledTimes(stopped);
		expect(destroyWindow).toHaveBeenCalledTimes(destroyed);
	});

	it('"Quit" with a stop that never ends closes after 15 s, and asks once however often the close is requested', async () => {
		vi.useFakeTimers();
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const destroyWindow = vi.fn(async () => {});
		const ask = vi.fn(async () => true);
		const handler = createRecordingCloseHandler({ isCapturing: () => true, stop: () => new Promise(() => {}), texts, ask, destroyWindow });
		const first = handler(new CloseRequestedEvent());
		const again = new CloseRequestedEvent();
		await handler(again);
		expect(again.defaultPrevented).toBe(true);
		await vi.advanceTimersByTimeAsync(14_999);
		expect(destroyWindow).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		await first;
		expect(destroyWindow).toHaveBeenCalledTimes(1);
		expect(ask).toHaveBeenCalledTimes(1);
	});

	it('a window that fails to close keeps the guard armed', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const destroyWindow = vi.fn(async () => {
			throw new Error('no window');
		});
		const ask = vi.fn(async () => true);
		const handler = createRecordingCloseHandler({ isCapturing: () => true, stop: async () => {}, texts, ask, destroyWindow });
		await handler(new CloseRequestedEvent());
		const next = new CloseRequestedEvent();
		await handler(next);
		expect(next.defaultPrevented).toBe(true);
		expect(ask).toHaveBeenCalledTimes(2);
	});
});

describe('power hold shared by the recording paths', () => {
	it('takes the native assertion with the first holder and releases it with the last', async () => {
		const log: string[] = [];
		const hold = createPowerHold({ acquire: async () => log.push('acquire'), release: async () => log.push('release') });
		const current = Symbol('current'),
			earlier = Symbol('earlier');
		await hold.acquire(current);
		await hold.acquire(earlier);
		await hold.acquire(current);
		await hold.release(current);
		expect(log).toEqual(['acquire']);
		await hold.release(current);
		await hold.release(earlier);
		expect(log).toEqual(['acquire', 'release']);
		expect(hold.holderCount).toBe(0);
	});

	it('a failed acquire holds nothing, so the other path takes its own and the next attempt runs', async () => {
		let fail = true;
		const log: string[] = [];
		const hold = createPowerHold({
			acquire: async () => {
				if (fail) throw 'power_assertion_failed';
				log.push('acquire');
			},
			release: async () => log.push('release')
		});
		const current = Symbol('current'),
			earlier = Symbol('earlier');
		const first = hold.acquire(current);
		// The other path asks while the first attempt is under way: it gets its own attempt.
		const second = hold.acquire(earlier);
		await expect(first).rejects.toBe('power_assertion_failed');
		await expect(second).rejects.toBe('power_assertion_failed');
		expect(hold.holderCount).toBe(0);
		expect(hold.held).toBe(false);
		// Nothing was held, so nothing is given back.
		await hold.release(current);
		expect(log).toEqual([]);
		fail = false;
		await hold.acquire(earlier);
		expect(hold.held).toBe(true);
		await hold.release(earlier);
		expect(log).toEqual(['acquire', 'release']);
	});

	it('after one path failed, the other path still takes the assertion', async () => {
		let failures = 1;
		const log: string[] = [];
		const hold = createPowerHold({
			acquire: async () => {
				if (failures-- > 0) throw 'power_assertion_failed';
				log.push('acquire');
			},
			release: async () => log.push('release')
		});
		const current = Symbol('current'),
			earlier = Symbol('earlier');
		await expect(hold.acquire(current)).rejects.toBe('power_assertion_failed');
		await hold.acquire(earlier);
		expect([hold.held, hold.holderCount, log]).toEqual([true, 1, ['acquire']]);
	});
});

describe('recording bar', () => {
	const S = '0b9c7a52-4c1e-4d7e-9f0a-2f1f3c4d5e6f';
	it.each([
		{ status: 'recording', session: S, path: '/dashboard', shown: 'recording' },
		{ status: 'starting', session: S, path: '/patients', shown: 'starting' },
		{ status: 'stopping', session: S, path: '/patients', shown: 'stopping' },
		{ status: 'cancelling', session: S, path: '/patients', shown: 'cancelling' },
		{ status: 'recording', session: S, path: `/sessions-v3/${S}`, shown: null },
		{ status: 'recording', session: S, path: `/sessions-v3/${S}//`, shown: null },
		{ status: 'recording', session: S, path: `/sessions-v3/other`, shown: 'recording' },
		{ status: 'idle', session: S, path: '/dashboard', shown: null },
		{ status: 'error', session: S, path: '/dashboard', shown: null },
		{ status: 'capture-lost', session: S, path: '/dashboard', shown: null },
		{ status: 'recording', session: null, path: '/dashboard', shown: null },
		{ status: 'recording', session: S, path: `/sessions-v3/${S}`, error: true, shown: 'recording' },
		{ status: 'stopping', session: S, path: `/sessions-v3/${S}/`, error: true, shown: 'stopping' },
		{ status: 'idle', session: S, path: '/patients', error: true, shown: null }
	] as const)('$status on $path (error page: $error) → $shown', (row) => {
		const { status, session, path, shown } = row;
		const bar = captureBarState(status, session, path, 'error' in row && row.error);
		expect(bar.visible ? bar.kind : null).toBe(shown);
		if (bar.visible) expect(bar.sessionHref).toBe(`/sessions-v3/${S}`);
		expect(captureHoldsThePage(status)).toBe(['starting', 'recording', 'stopping', 'cancelling'].includes(status));
	});
});
