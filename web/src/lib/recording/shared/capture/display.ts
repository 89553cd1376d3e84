// Display helpers shared by the capture screens.
import { currentLocale, m, type Locale } from '$lib/i18n';

/** Steps of the meter: 2 dB each, finer than the eye follows at five updates a second. */
export const METER_STEPS = 30;

/**
 * 0 for no signal, up to 1 for full scale: −60 dBFS and below empty, 0 dBFS full, in
 * `METER_STEPS` steps so that a reading that moves the signal by less than a step leaves
 * the meter (and the page's rendering) untouched.
 */
export function meterDisplayLevel(rawRms: number | null | undefined): number {
	return Math.round(meterSteps(rawRms)) / METER_STEPS;
}

/** The signal in meter steps, unrounded: 0 for no signal or −60 dBFS, `METER_STEPS` at 0 dBFS. */
function meterSteps(rawRms: number | null | undefined): number {
	if (rawRms === null || rawRms === undefined || !Number.isFinite(rawRms) || !(rawRms > 0)) return 0;
	const db = 20 * Math.log10(Math.min(rawRms, 1));
	return Math.min(1, Math.max(0, (db + 60) / 60)) * METER_STEPS;
}

/**
 * The meter's next level after `shown`, in the steps of `meterDisplayLevel`: it moves only when
 * the signal is more than a whole step (2 dB) away from what the meter shows, so that a steady
 * signal's jitter around a step's edge leaves the meter (and the page's rendering) still while
 * a voice still moves it at once. No signal empties it.
 */
export function nextMeterLevel(rawRms: number | null | undefined, shown: number): number {
	const exact = meterSteps(rawRms);
	const level = Math.round(exact) / METER_STEPS;
	if (level === 0) return 0;
	return Math.abs(exact - shown * METER_STEPS) > 1 ? level : shown;
}

/** m:ss of whole seconds (65,000 ms → 1:05; an hour → 60:00). */
export function formatElapsedClock(ms: number): string {
	const seconds = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
	return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** h:mm:ss from an hour on (3,725 s → 1:02:05), else m:ss as `formatElapsedClock` (65 s → 1:05). */
export function formatElapsedClockWithHours(ms: number): string {
	const seconds = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
	if (seconds < 3600) return formatElapsedClock(ms);
	const two = (n: number) => String(n).padStart(2, '0');
	return `${Math.floor(seconds / 3600)}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

/** "3.2 s of audio lost" (a tenth at most, in the page's language): what a capture lost. */
export function lostAudioText(seconds: number, locale: Locale = currentLocale() === 'en' ? 'en' : 'fr'): string {
	return m.recording_audio_lost({ seconds: new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(seconds) }, { locale });
}

export type CaptureErrorClass = 'preferred-unavailable' | 'permission-denied' | 'device-missing' | 'device-unavailable' | 'generic';

const ERROR_CLASSES: Readonly<Record<string, CaptureErrorClass>> = Object.freeze({
	PreferredMicrophoneUnavailable: 'preferred-unavailable',
	NotAllowedError: 'permission-denied',
	SecurityError: 'permission-denied',
	NotFoundError: 'device-missing',
	OverconstrainedError: 'device-missing',
	NotReadableError: 'device-unavailable',
	AbortError: 'device-unavailable',
	TrackStartError: 'device-unavailable',
	NativeRecorderInactive: 'device-unavailable'
});

export function classifyCaptureError(name: string | null | undefined): CaptureErrorClass {
	return (name && Object.hasOwn(ERROR_CLASSES, name) ? ERROR_CLASSES[name] : undefined) ?? 'generic';
}

/** The name of a thrown value: an error's name, else the fallback (bare strings included). */
export function errorNameOf(error: unknown, fallback = 'UnknownError'): string {
	if (
		error &&
		typeof error === 'object' &&
		'name' in error &&
		typeof (error as { name: unknown }).name === 'string' &&
		(error as { name: string }).name
	)
		return (error as { name: string }).name;
	return fallback;
}
