// A date typed as text in the interface locale's order (day/month/year in French), read back as
// the service's YYYY-MM-DD. No page needed, so the field's rules are tested on their own.
import { m } from '$lib/i18n';

export type DatePart = 'day' | 'month' | 'year';

/** The order the locale writes a numeric date in: ['day', 'month', 'year'] for French. */
export function datePartOrder(locale: string): DatePart[] {
	const parts = new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric' }).formatToParts(new Date(2001, 1, 3));
	const order = parts.map((p) => p.type).filter((t): t is DatePart => t === 'day' || t === 'month' || t === 'year');
	return order.length === 3 ? order : ['day', 'month', 'year'];
}

const WIDTH: Record<DatePart, number> = { day: 2, month: 2, year: 4 };
const SEPARATORS = /[/.\-\s]+/;

/**
 * What the field shows after a keystroke that added text: digits are grouped in the locale's
 * order with "/" as they come (a separator appears once a part is full). Text the user
 * separated otherwise ("1/2/1985", "03.02.1985") stays as typed.
 */
export function groupDigits(text: string, order: DatePart[]): string {
	if (!/^[\d/]*$/.test(text)) return text;
	const pieces = text.split('/');
	if (pieces.length > 3 || pieces.slice(0, -1).some((p, i) => p.length !== WIDTH[order[i]])) return text;
	let rest = pieces.join('').slice(0, 8);
	const out: string[] = [];
	for (const part of order) {
		if (!rest) break;
		out.push(rest.slice(0, WIDTH[part]));
		rest = rest.slice(WIDTH[part]);
	}
	let shown = out.join('/');
	// A full part that is not the last one is followed by its separator.
	if (out.length < 3 && out.length > 0 && out[out.length - 1].length === WIDTH[order[out.length - 1]]) shown += '/';
	return shown;
}

export type ReadDate = { kind: 'empty' } | { kind: 'date'; value: string } | { kind: 'invalid' };

const pad = (n: number, width: number) => String(n).padStart(width, '0');

/** Reads the text: nothing, a real calendar date (as YYYY-MM-DD), or something that is not one. */
export function readDateText(text: string, order: DatePart[]): ReadDate {
	const trimmed = text.trim();
	if (!trimmed) return { kind: 'empty' };
	const pieces = trimmed.split(SEPARATORS);
	if (pieces.length !== 3 || pieces.some((p) => !/^\d+$/.test(p))) return { kind: 'invalid' };
	const got = Object.fromEntries(order.map((part, i) => [part, pieces[i]])) as Record<DatePart, string>;
	if (got.year.length !== 4 || got.day.length > 2 || got.month.length > 2) return { kind: 'invalid' };
	const [year, month, day] = [Number(got.year), Number(got.month), Number(got.day)];
	return isCalendarDate(year, month, day)
		? { kind: 'date', value: `${pad(year, 4)}-${pad(month, 2)}-${pad(day, 2)}` }
		: { kind: 'invalid' };
}

function isCalendarDate(year: number, month: number, day: number): boolean {
	if (year < 1 || month < 1 || month > 12 || day < 1) return false;
	const date = new Date(Date.UTC(2000, month - 1, day));
	date.setUTCFullYear(year);
	return date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
}

/** The text for a YYYY-MM-DD value in the locale's order ('' for anything else). */
export function dateText(value: string, order: DatePart[]): string {
	const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
	if (!match) return '';
	const parts: Record<DatePart, string> = { year: match[1], month: match[2], day: match[3] };
	return order.map((part) => parts[part]).join('/');
}

/** How the field asks for a date in this order: "DD/MM/YYYY", "JJ/MM/AAAA" in French. */
export function datePattern(order: DatePart[]): string {
	const letters: Record<DatePart, () => string> = {
		day: m.ui_date_day_letters,
		month: m.ui_date_month_letters,
		year: m.ui_date_year_letters
	};
	return order.map((part) => letters[part]()).join('/');
}
