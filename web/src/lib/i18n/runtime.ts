// Language choice for the message catalogue. The catalogue keeps no state besides the
// accessor that the locale store installs.

export type Locale = 'en' | 'fr';

/** One piece of an emphasis message: rendered as text, inside <strong> when `strong`. */
export interface MessagePart {
	strong: boolean;
	value: string;
}

export const supportedLocales: readonly Locale[] = Object.freeze(['en', 'fr'] as const);
export const baseLocale: Locale = 'en';

/** True only for exactly "en" or "fr": no case folding, no region tags. */
export function isSupportedLocale(value: unknown): value is Locale {
	return value === 'en' || value === 'fr';
}

// Before the locale store loads, follow the language the boot page put on <html>: it was
// resolved from the same storage, so a French user's first screen is already French.
function documentLanguage(): Locale {
	if (typeof document === 'undefined') return baseLocale;
	const lang = document.documentElement?.getAttribute('lang');
	return isSupportedLocale(lang) ? lang : baseLocale;
}

let source: () => string = documentLanguage;

/** The current language; messages give English only when it is exactly "en". */
export function currentLocale(): string {
	return source();
}

/** Replaces the accessor behind `currentLocale`. */
export function setLocaleSource(accessor: () => string): void {
	source = accessor;
}

const HTML_ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** Escapes a value placed inside an emphasis message's markup. */
export function escapeHtml(value: unknown): string {
	return String(value).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}
