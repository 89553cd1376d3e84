import { describe, expect, it, vi } from 'vitest';
import { latestOtherSession } from '$lib/workspace/patients/record/latest-session';
import {
	mergeSessions,
	PatientSessionsStrip,
	refreshPageCount,
	type SessionListItem,
	type SessionPage
} from '$lib/workspace/patients/sessions-strip.svelte';

const session = (n: number): SessionListItem => ({
	uuid: `s-${n}`,
	title: `S${n}`,
	created_at: new Date(2026, 0, 1 + n).toISOString(),
	is_demo: false,
	patient: null
});

/** A service holding `count` sessions, newest (highest number) first, 10 to a page. */
function service(count: number) {
	let all = Array.from({ length: count }, (_, i) => session(count - i));
	const calls: number[] = [];
	const fetchPage = vi.fn(async (_patient: string, page: number): Promise<{ data?: SessionPage }> => {
		calls.push(page);
		const results = all.slice((page - 1) * 10, page * 10);
		return { data: { results, count: all.length, next: page * 10 < all.length ? 'more' : null, previous: null } };
	});
	return {
		fetchPage,
		calls,
		add: (n: number) => (all = [session(n), ...all]),
		remove: (uuid: string) => (all = all.filter((s) => s.uuid !== uuid))
	};
}

describe('refresh page count', () => {
	it.each([
		['nothing new: the pages loaded', { count: 30, held: 20, loadedPages: 2, newOnFirstPage: 0 }, 2],
		['one new session pushes the held ones onto a third page', { count: 31, held: 20, loadedPages: 2, newOnFirstPage: 1 }, 3],
		['new sessions that still fit', { count: 25, held: 15, loadedPages: 2, newOnFirstPage: 3 }, 2],
		['never past the pages the list has now', { count: 12, held: 20, loadedPages: 2, newOnFirstPage: 0 }, 2],
		['a shrunken list', { count: 5, held: 20, loadedPages: 2, newOnFirstPage: 0 }, 1],
		['an empty list is one page', { count: 0, held: 0, loadedPages: 0, newOnFirstPage: 0 }, 1],
		['only page 1 loaded, ten new', { count: 40, held: 10, loadedPages: 1, newOnFirstPage: 10 }, 2]
	])('%s', (_name, input, expected) => {
		expect(refreshPageCount({ pageSize: 10, ...input })).toBe(expected);
	});

	it('merges without duplicates, in order', () => {
		expect(mergeSessions([session(3), session(2)], [session(2), session(1)]).map((s) => s.uuid)).toEqual(['s-3', 's-2', 's-1']);
	});
});

describe('PatientSessionsStrip', () => {
	async function loaded(count: number, pages: number) {
		const svc = service(count);
		const strip = new PatientSessionsStrip({ fetchPage: svc.fetchPage });
		strip.reset('p', (await svc.fetchPage('p', 1)).data!);
		for (let p = 2; p <= pages; p++) await strip.loadMore();
		svc.calls.length = 0;
		return { svc, strip };
	}

	it('loads more once while a load runs, and stops at the last page', async () => {
		const { svc, strip } = await loaded(25, 1);
		await Promise.all([strip.loadMore(), strip.loadMore()]);
		expect(svc.calls).toEqual([2]);
		await strip.loadMore();
		expect(strip.sessions).toHaveLength(25);
		expect(strip.nextPage).toBeNull();
		await strip.loadMore();
		expect(svc.calls).toEqual([2, 3]);
	});

	it('a refresh after a new session keeps every loaded session and the selection', async () => {
		const { svc, strip } = await loaded(30, 2);
		strip.select('s-25');
		svc.add(31);
		await strip.refresh();
		expect(svc.calls.sort()).toEqual([1, 2, 3]);
		expect(strip.sessions[0].uuid).toBe('s-31');
		expect(strip.sessions).toHaveLength(30);
		expect(strip.selected).toBe('s-25');
		expect(strip.nextPage).toBe(4);
		expect(strip.total).toBe(31);
	});

	it('a refresh that loses the selected session selects the first', async () => {
		const { svc, strip } = await loaded(12, 2);
		strip.select('s-5');
		svc.remove('s-5');
		await strip.refresh();
		expect(strip.selected).toBe('s-12');
		expect(strip.nextPage).toBeNull();
	});

	it('drops an answer that arrives after the patient changed', async () => {
		let release!: () => void;
		const gate = new Promise<void>((r) => (release = r));
		const fetchPage = vi.fn(async (_p: string, page: number) => {
			await gate;
			return { data: { results: [session(100 + page)], count: 50, next: 'more', previous: null } };
		});
		const strip = new PatientSessionsStrip({ fetchPage });
		strip.reset('a', { results: [session(1)], count: 50, next: 'more', previous: null });
		const pending = strip.loadMore();
		strip.reset('b', { results: [session(9)], count: 1, next: null, previous: null });
		release();
		await pending;
		expect(strip.sessions.map((s) => s.uuid)).toEqual(['s-9']);
		expect(strip.loadingMore).toBe(false);
	});

	it('a failed load shows the error until retried', async () => {
		const fetchPage = vi
			.fn()
			.mockRejectedValueOnce(new Error('offline'))
			.mockResolvedValue({ data: { results: [session(2)], count: 2, next: null, previous: null } });
		const strip = new PatientSessionsStrip({ fetchPage });
		strip.reset('p', { results: [session(1)], count: 2, next: 'more', previous: null });
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		await strip.loadMore();
		expect(strip.failed).toBe(true);
		await strip.loadMore();
		expect(fetchPage).toHaveBeenCalledTimes(1);
		await strip.retry();
		expect(strip.sessions).toHaveLength(2);
		expect(errors).toHaveBeenCalledWith('Failed to load more patient sessions:', expect.any(Error));
		errors.mockRestore();
	});
});

describe('the side sheet’s latest session', () => {
	it.each([
		['the newest when another is being viewed', ['a', 'b'], 'x', 'a'],
		['never the session being viewed', ['a', 'b'], 'a', 'b'],
		['nothing when the only one is the one viewed', ['a'], 'a', null],
		['nothing without sessions', [], 'a', null]
	])('%s', (_name, uuids, current, expected) => {
		expect(
			latestOtherSession(
				uuids.map((uuid) => ({ uuid })),
				current
			)?.uuid ?? null
		).toBe(expected);
	});
});
