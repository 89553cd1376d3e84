// The dashboard's figures as the locale writes them.
import { currentLocale } from '$lib/i18n';

/** Whole minutes of a duration: 0 for nothing, otherwise at least one. */
export function durationMinutes(ms: number): number {
	if (!(ms > 0)) return 0;
	return Math.max(1, Math.round(ms / 60_000));
}

const unit = (locale: string, value: number, name: 'minute' | 'hour') =>
	new Intl.NumberFormat(locale, { style: 'unit', unit: name, unitDisplay: 'short' }).format(value);

/** "45 min", "1 hr", "1 hr 30 min" (in the locale's short unit style). */
export function formatDuration(ms: number, locale: string = currentLocale()): string {
	const minutes = durationMinutes(ms);
	if (minutes < 60) return unit(locale, minutes, 'minute');
	const hours = Math.floor(minutes / 60);
	const rest = minutes % 60;
	return rest === 0 ? unit(locale, hours, 'hour') : `${unit(locale, hours, 'hour')} ${unit(locale, rest, 'minute')}`;
}

export const formatCount = (value: number, locale: string = currentLocale()): string => new Intl.NumberFormat(locale).format(value);
