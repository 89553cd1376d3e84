import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CopyRefresher, PollTimer } from '$lib/workspace/copy-refresh.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('poll timer', () => {
	it('keep goes on at an unchanged pace, restart counts from now, null pauses', async () => {
		const ticks: number[] = [];
		const timer = new PollTimer(() => ticks.push(Date.now()));
		const start = Date.now();
		const at = () => ticks.map((t) => t - start);
		timer.keep(1_000);
		await vi.advanceTimersByTimeAsync(1_500);
		timer.keep(1_000);
		await vi.advanceTimersByTimeAsync(500);
		expect(at()).toEqual([1_000, 2_000]);
		timer.restart(1_000);
		await vi.advanceTimersByTimeAsync(1_000);
		expect(at()).toEqual([1_000, 2_000, 3_000]);
		await vi.advanceTimersByTimeAsync(500);
		timer.keep(5_000);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(at()).toEqual([1_000, 2_000, 3_000, 8_500]);
		timer.keep(null);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(at()).toHaveLength(4);
		timer.keep(2_000);
		await vi.advanceTimersByTimeAsync(2_000);
		timer.stop();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(at()).toEqual([1_000, 2_000, 3_000, 8_500, 70_500]);
	});
});

describe('copy refresher', () => {
	function setup(loaded?: { key: string; at: number }) {
		let key = 'a';
		const releases: Array<(adopted: boolean | Error) => void> = [];
		const load = vi.fn(
			(_key: string) => new Promise<boolean>((resolve, reject) => releases.push((v) => (v instanceof Error ? reject(v) : resolve(v))))
		);
		const settled = vi.fn();
		const onError = vi.fn();
		const refresher = new CopyRefresher({
			key: () => key,
			load,
			logLine: '[test] refresh failed:',
			onError,
			now: () => Date.now(),
			settled,
			loaded
		});
		return { refresher, load, settled, onError, releases, switchTo: (k: string) => (key = k) };
	}

	it('joins a refresh of the same object, counts only visible ones and keeps the time of an adopted answer', async () => {
		const t = setup();
		const quiet = t.refresher.refresh();
		const shown = t.refresher.refresh({ visible: true });
		expect(t.load).toHaveBeenCalledTimes(1);
		expect(t.refresher.isRefreshing).toBe(true);
		t.releases[0](true);
		await Promise.all([quiet, shown]);
		expect(t.refresher.isRefreshing).toBe(false);
		expect(t.refresher.lastRefreshedAtMs).toBe(Date.now());
		expect(t.settled).toHaveBeenCalledTimes(1);
		// An answer that was not adopted leaves the time alone.
		await vi.advanceTimersByTimeAsync(1_000);
		const second = t.refresher.refresh();
		t.releases[1](false);
		await second;
		expect(t.refresher.lastRefreshedAtMs).toBe(Date.now() - 1_000);
	});

	it('another object gets its own request; a failure is kept, logged, reported and cleared by the next adopted answer', async () => {
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		const t = setup();
		const first = t.refresher.refresh({ throwOnError: true });
		t.switchTo('b');
		const other = t.refresher.refresh();
		expect(t.load.mock.calls.map((c) => c[0])).toEqual(['a', 'b']);
		const failure = new Error('offline');
		t.releases[0](failure);
		await expect(first).rejects.toBe(failure);
		expect(t.refresher.lastRefreshError).toBe(failure);
		expect(t.onError).toHaveBeenCalledWith(failure);
		expect(logged).toHaveBeenCalledWith('[test] refresh failed:', failure);
		t.releases[1](true);
		await other;
		expect(t.refresher.lastRefreshError).toBeNull();
		expect(t.settled).toHaveBeenCalledTimes(2);
	});

	it.each([
		{ name: 'nothing refreshed yet', loaded: undefined, wait: 0, switchTo: null, inflight: false, stale: true },
		{ name: 'the owner just fetched it', loaded: { key: 'a', at: 0 }, wait: 29_999, switchTo: null, inflight: false, stale: false },
		{ name: 'long enough since', loaded: { key: 'a', at: 0 }, wait: 30_000, switchTo: null, inflight: false, stale: true },
		{ name: 'another object since', loaded: { key: 'a', at: 0 }, wait: 0, switchTo: 'b', inflight: false, stale: true },
		{ name: 'a refresh on its way (joined)', loaded: { key: 'a', at: 0 }, wait: 0, switchTo: null, inflight: true, stale: true }
	])('refreshIfStale with $name', async ({ loaded, wait, switchTo, inflight, stale }) => {
		const t = setup(loaded && { key: loaded.key, at: Date.now() + loaded.at });
		if (inflight) void t.refresher.refresh();
		await vi.advanceTimersByTimeAsync(wait);
		if (switchTo) t.switchTo(switchTo);
		const before = t.load.mock.calls.length;
		void t.refresher.refreshIfStale(30_000);
		// A joined refresh sends nothing new; a stale copy without one sends one request.
		const sent = t.load.mock.calls.length - before;
		expect(sent).toBe(stale && !inflight ? 1 : 0);
		for (const release of t.releases) release(true);
	});
});
