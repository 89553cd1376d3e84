import { afterEach, describe, expect, it } from 'vitest';
import { durationMinutes, formatDuration } from '$lib/workspace/dashboard/figures';
import { pagerItems } from '$lib/components/ui/pager/items';
import { pageFromUrl, pageHref, withoutPage } from '$lib/workspace/paging';
import { dayGroup, groupByDay } from '$lib/workspace/sessions/day-groups';

const zone = process.env.TZ;
afterEach(() => {
	process.env.TZ = zone;
});

describe('day groups', () => {
	// Each case is read in its own time zone: local midnights, not UTC ones, decide.
	it.each([
		[
			'Europe/Paris',
			'a minute after midnight, 23:59 yesterday is "yesterday"',
			'2026-03-10T23:59:00+01:00',
			'2026-03-11T00:01:00+01:00',
			'yesterday'
		],
		['Europe/Paris', 'earlier today', '2026-03-11T00:00:00+01:00', '2026-03-11T23:59:00+01:00', 'today'],
		['Europe/Paris', 'a future date is "today"', '2026-03-12T10:00:00+01:00', '2026-03-11T10:00:00+01:00', 'today'],
		['Europe/Paris', 'two days', '2026-03-09T12:00:00+01:00', '2026-03-11T00:01:00+01:00', 'this_week'],
		['Europe/Paris', 'seven days', '2026-03-04T23:00:00+01:00', '2026-03-11T00:01:00+01:00', 'this_week'],
		['Europe/Paris', 'eight days', '2026-03-03T23:00:00+01:00', '2026-03-11T00:01:00+01:00', 'older'],
		['Europe/Paris', 'across the spring change (a 23-hour day)', '2026-03-28T23:30:00+01:00', '2026-03-29T00:30:00+01:00', 'yesterday'],
		['Europe/Paris', 'the day after the spring change', '2026-03-28T12:00:00+01:00', '2026-03-30T00:10:00+02:00', 'this_week'],
		['Europe/Paris', 'seven days spanning the spring change', '2026-03-25T08:00:00+01:00', '2026-04-01T08:00:00+02:00', 'this_week'],
		['Europe/Paris', 'across the autumn change (a 25-hour day)', '2026-10-24T23:30:00+02:00', '2026-10-25T23:30:00+01:00', 'yesterday'],
		['America/New_York', 'the same instants are "today" in New York', '2026-03-11T14:30:00Z', '2026-03-11T15:30:00Z', 'today'],
		['Asia/Tokyo', 'and "yesterday" in Tokyo', '2026-03-11T14:30:00Z', '2026-03-11T15:30:00Z', 'yesterday'],
		['UTC', 'UTC midnight', '2026-03-10T23:59:00Z', '2026-03-11T00:01:00Z', 'yesterday']
	])('%s: %s', (tz, _name, created, now, expected) => {
		process.env.TZ = tz;
		expect(dayGroup(created, new Date(now))).toBe(expected);
	});

	it('groups in order, leaving out empty groups', () => {
		process.env.TZ = 'Europe/Paris';
		const now = new Date('2026-03-11T10:00:00+01:00');
		const items = ['2026-03-11T09:00:00+01:00', '2026-02-01T09:00:00+01:00', '2026-03-11T08:00:00+01:00', '2026-03-08T09:00:00+01:00'].map(
			(created_at) => ({ created_at })
		);
		expect(groupByDay(items, now).map((g) => [g.group, g.items.length])).toEqual([
			['today', 2],
			['this_week', 1],
			['older', 1]
		]);
	});
});

describe('dashboard durations', () => {
	it.each([
		[0, 0, '0 min'],
		[-5, 0, '0 min'],
		[1, 1, '1 min'],
		[30_000, 1, '1 min'],
		[89_999, 1, '1 min'],
		[90_000, 2, '2 min'],
		[59 * 60_000, 59, '59 min'],
		[3_600_000, 60, '1 hr'],
		[5_400_000, 90, '1 hr 30 min'],
		[30 * 3_600_000 + 18 * 60_000, 1818, '30 hr 18 min']
	])('%i ms is %i minutes, "%s" in English', (ms, minutes, english) => {
		expect(durationMinutes(ms)).toBe(minutes);
		expect(formatDuration(ms, 'en')).toBe(english);
	});

	it('writes French units', () => {
		expect(formatDuration(5_400_000, 'fr')).toMatch(/^1\sh 30\smin$/);
		expect(formatDuration(0, 'fr')).toMatch(/^0\smin$/);
	});
});

describe('page numbers in the address', () => {
	it.each([
		['', 1],
		['?page=1', 1],
		['?page=3', 3],
		['?page=0', null],
		['?page=-1', null],
		['?page=abc', null],
		['?page=2.5', null],
		['?page=', null],
		['?page=01', null],
		['?page=99999999999999999999', null]
	])('%s → %s', (query, expected) => {
		expect(pageFromUrl(new URL(`https://x.test/patients${query}`))).toBe(expected);
	});

	it('redirect target and page links keep the other parameters', () => {
		const url = new URL('https://x.test/patients?page=abc&search=du');
		expect(withoutPage(url)).toBe('/patients?search=du');
		expect(pageHref(url, 1)).toBe('/patients?search=du');
		expect(pageHref(url, 4)).toBe('/patients?page=4&search=du');
	});

	const render = (current: number, total: number) =>
		pagerItems(current, total)
			.map((i) => (i.kind === 'page' ? String(i.page) : '…'))
			.join(' ');
	it.each([
		[1, 1, '1'],
		[1, 3, '1 2 3'],
		[1, 10, '1 2 … 10'],
		[5, 10, '1 … 4 5 6 … 10'],
		[3, 10, '1 2 3 4 … 10'],
		[10, 10, '1 … 9 10'],
		[4, 7, '1 2 3 4 5 6 7']
	])('pager at %i of %i: %s', (current, total, expected) => {
		expect(render(current, total)).toBe(expected);
	});
});
