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

function createLocaleStore() {
	const state = $state({ locale: firstLocale() });
	writeCookie(LOCALE_COOKIE, state.locale, LOCALE_COOKIE_MAX_AGE);
	setLocaleSource(() => state.locale);
	// The boot page resolves a stored unsupported value differently: keep lang truthful.
	if (typeof document !== 'undefined' && document.documentElement.getAttribute('lang') !== state.locale) setDocumentLanguage(state.locale);

	function adopt(locale: Locale): void {
		state.locale = locale;
		setDocumentLanguage(locale);
		writeStored(LOCALE_KEY, locale);
		writeCookie(LOCALE_COOKIE, locale, LOCALE_COOKIE_MAX_AGE);
	}

	return {
		get locale(): Locale {
			return state.locale;
		},
		get availableLocales(): readonly Locale[] {
			return supportedLocales;
		},
		changeLocale(locale: string, options: { patch?: boolean } = {}): void {
			if (!isSupportedLocale(locale)) return;
			adopt(locale);
			if (options.patch) {
				apiClient.PATCH('/api/accounts/me/', { body: { language: locale } }).catch((error: unknown) => {
					console.error('Failed to save language preference:', error);
				});
			}
		},
		syncFromServer(locale: unknown): void {
			if (!isSupportedLocale(locale)) return;
			// Another tab may have stored this language already while this one still shows the
			// old one: adopt it unless both already agree.
			if (readStored(LOCALE_KEY) === locale && state.locale === locale) return;
			adopt(locale);
		}
	};
}

export const localeStore = createLocaleStore();
