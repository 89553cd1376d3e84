// The interface language: English or French, kept on the device and, when the user chooses
// it, in the account record.
import { apiClient } from '$lib/api/client';
import { readCookie, writeCookie } from '$lib/desktop/cookies';
import { isSupportedLocale, setLocaleSource, supportedLocales, type Locale } from '$lib/i18n';
import { readStored, writeStored } from './storage';

export const LOCALE_KEY = 'nuvra_locale';
export const LOCALE_COOKIE = 'django_language';
const LOCALE_COOKIE_MAX_AGE = 31536000;

function firstLocale(): Locale {
	if (typeof window === 'undefined') return 'en';
	const stored = readStored(LOCALE_KEY);
	if (isSupportedLocale(stored)) return stored;
	const cookie = readCookie(LOCALE_COOKIE);
	if (isSupportedLocale(cookie)) {
		writeStored(LOCALE_KEY, cookie);
		return cookie;
	}
	const browser = (typeof navigator === 'undefined' ? '' : (navigator.language ?? '')).split('-')[0];
	if (isSupportedLocale(browser)) {
		writeStored(LOCALE_KEY, browser);
		return browser;
	}
	return 'en';
}

function setDocumentLanguage(locale: Locale): void {
	if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', locale);
}

class LocaleStore {
	locale = $state<Locale>(firstLocale());
	readonly availableLocales: readonly Locale[] = supportedLocales;

	constructor() {
		writeCookie(LOCALE_COOKIE, this.locale, LOCALE_COOKIE_MAX_AGE);
		setLocaleSource(() => this.locale);
		// The boot page resolves a stored unsupported value differently: keep lang truthful.
		if (typeof document !== 'undefined' && document.documentElement.getAttribute('lang') !== this.locale) setDocumentLanguage(this.locale);
	}

	#adopt(locale: Locale): void {
		this.locale = locale;
		setDocumentLanguage(locale);
		writeStored(LOCALE_KEY, locale);
		writeCookie(LOCALE_COOKIE, locale, LOCALE_COOKIE_MAX_AGE);
	}

	readonly changeLocale = (locale: string, options: { patch?: boolean } = {}): void => {
		if (!isSupportedLocale(locale)) return;
		this.#adopt(locale);
		if (options.patch) {
			apiClient.PATCH('/api/accounts/me/', { body: { language: locale } }).catch((error: unknown) => {
				console.error('Failed to save language preference:', error);
			});
		}
	};

	readonly syncFromServer = (locale: unknown): void => {
		if (!isSupportedLocale(locale)) return;
		// Another tab may have stored this language already while this one still shows the
		// old one: adopt it unless both already agree.
		if (readStored(LOCALE_KEY) === locale && this.locale === locale) return;
		this.#adopt(locale);
	};
}

export const localeStore = new LocaleStore();
