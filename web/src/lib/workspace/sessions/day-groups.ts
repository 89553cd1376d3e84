// Day groups of the sessions list and the date label of a row, in the user's time zone.
import { currentLocale } from '$lib/i18n';

export type DayGroup = 'today' | 'yesterday' | 'this_week' | 'older';
export const DAY_GROUPS: readonly DayGroup[] = ['today', 'yesterday', 'this_week', 'older'];

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

/** Whole days between the local midnights (rounded, so a 23- or 25-hour day counts as one). */
export function dayGroup(createdAt: string | Date, now: Date = new Date()): DayGroup {
	const days = Math.round((midnight(now) - midnight(new Date(createdAt))) / 86_400_000);
	if (days <= 0) return 'today';
	if (days === 1) return 'yesterday';
	if (days <= 7) return 'this_week';
	return 'older';
}

/** Items by group, in the groups' order, empty groups left out. */
export function groupByDay<T extends { created_at: string }>(items: T[], now: Date = new Date()): Array<{ group: DayGroup; items: T[] }> {
	const buckets = new Map<DayGroup, T[]>();
	for (const item of items) {
		const group = dayGroup(item.created_at, now);
		buckets.set(group, [...(buckets.get(group) ?? []), item]);
	}
	return DAY_GROUPS.filter((g) => buckets.has(g)).map((group) => ({ group, items: buckets.get(group)! }));
}

const FORMATS: Record<DayGroup | 'full', Intl.DateTimeFormatOptions> = {
	today: { hour: 'numeric', minute: '2-digit' },
	yesterday: { hour: 'numeric', minute: '2-digit' },
	this_week: { weekday: 'short', hour: 'numeric', minute: '2-digit' },
	older: { day: 'numeric', month: 'short', year: 'numeric', hour: 'numeric', minute: '2-digit' },
	full: { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' }
};

/** The label of a row's time: by its group, or `full` (the dashboard's). */
export function sessionDateLabel(createdAt: string, style: DayGroup | 'full', locale: string = currentLocale()): string {
	return new Intl.DateTimeFormat(locale, FORMATS[style]).format(new Date(createdAt));
}

/** Numeric day, short month, numeric year; "—" elsewhere is the caller's. */
export function shortDate(value: string | null | undefined, locale: string = currentLocale()): string | null {
	if (!value) return null;
	const dateOnly = /^\d{4}-\d{2}-\d{2}$/.test(value);
	// A date without a time is a calendar date: read it as local, not as UTC midnight.
	const date = dateOnly ? new Date(`${value}T00:00:00`) : new Date(value);
	if (Number.isNaN(date.getTime())) return null;
	return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(date);
}
