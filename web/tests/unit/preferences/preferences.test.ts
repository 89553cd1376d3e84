// The theme and locale stores: storage that fails, cookies in a browser only, the system
// theme followed while the preference is "system".
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => undefined) }));
const patched = vi.hoisted(() => ({ calls: [] as unknown[] }));
vi.mock('$lib/api/client', () => ({ apiClient: { PATCH: async (path: string, init: unknown) => void patched.calls.push([path, init]) } }));

let written: string[];
let mediaListeners: ((e: { matches: boolean }) => void)[];
let systemDark: boolean;

function clearCookies() {
	for (const c of document.cookie.split('; ')) if (c) document.cookie = `${c.split('=')[0]}=; max-age=0; path=/`;
}

beforeEach(() => {
	vi.resetModules();
	window.localStorage.clear();
	clearCookies();
	document.documentElement.setAttribute('lang', 'en');
	patched.calls = [];
	written = [];
	const descriptor = Object.getOwnPropertyDescriptor(Document.prototype, 'cookie')!;
	vi.spyOn(document, 'cookie', 'set').mockImplementation((value: string) => {
		written.push(value);
		descriptor.set!.call(document, value);
	});
	systemDark = false;
	mediaListeners = [];
	window.matchMedia = ((query: string) => ({
		get matches() {
			return query.includes('dark') && systemDark;
		},
		addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => mediaListeners.push(fn)
	})) as unknown as typeof window.matchMedia;
	window.applyTheme = vi.fn();
});
afterEach(() => {
	removeFakeHost(window);
	vi.restoreAllMocks();
});

const locale = async () => (await import('$lib/preferences/locale.svelte')).localeStore;
const theme = async () => (await import('$lib/preferences/theme.svelte')).themeStore;
const setLanguage = (value: string) => Object.defineProperty(window.navigator, 'language', { value, configurable: true });

describe('locale', () => {
	it.each([
		['nothing stored, fr-CA browser', {}, 'fr-CA', 'fr', 'fr'],
		['nothing stored, de-DE browser', {}, 'de-DE', 'en', null],
		['stored de and cookie fr', { stored: 'de', cookie: 'fr' }, 'en-US', 'fr', 'fr'],
		['stored fr', { stored: 'fr', cookie: 'en' }, 'en-US', 'fr', 'fr'],
		['a cookie that does not decode', { cookie: '%E0%A4%A' }, 'en-US', 'en', 'en']
	])('%s', async (_what, setup: { stored?: string; cookie?: string }, browser, expected, storedAfter) => {
		if (setup.stored) window.localStorage.setItem('nuvra_locale', setup.stored);
		if (setup.cookie) document.cookie = `django_language=${setup.cookie}; path=/`;
		setLanguage(browser);
		const store = await locale();
		expect(store.locale).toBe(expected);
		expect(window.localStorage.getItem('nuvra_locale')).toBe(storedAfter);
		expect(document.documentElement.getAttribute('lang')).toBe(expected);
		const { currentLocale } = await import('$lib/i18n');
		expect(currentLocale()).toBe(expected);
	});

	it('changeLocale ignores FR and en-GB; patch sends exactly one PATCH; syncFromServer sends none', async () => {
		setLanguage('en-US');
		const store = await locale();
		store.changeLocale('FR');
		store.changeLocale('en-GB');
		expect(store.locale).toBe('en');
		store.changeLocale('fr', { patch: true });
		expect(store.locale).toBe('fr');
		expect(patched.calls).toEqual([['/api/accounts/me/', { body: { language: 'fr' } }]]);
		store.syncFromServer('en');
		expect(store.locale).toBe('en');
		expect(patched.calls).toHaveLength(1);
		expect(written.filter((c) => c.startsWith('django_language=')).at(-1)).toMatch(
			/^django_language=en; path=\/; max-age=31536000; SameSite=Lax$/
		);
	});

	it('syncFromServer adopts a language another tab already stored', async () => {
		setLanguage('en-US');
		const store = await locale();
		window.localStorage.setItem('nuvra_locale', 'fr'); // the other tab
		store.syncFromServer('fr');
		expect(store.locale).toBe('fr');
		store.syncFromServer('fr');
		store.syncFromServer('de');
		expect(store.locale).toBe('fr');
	});

	it('in the desktop shell no cookie is written; storage is', async () => {
		installFakeHost(window, () => null);
		setLanguage('fr-FR');
		const store = await locale();
		store.changeLocale('en');
		const themes = await theme();
		themes.setTheme('dark');
		expect(written).toEqual([]);
		expect(window.localStorage.getItem('nuvra_locale')).toBe('en');
		expect(window.localStorage.getItem('nuvra_theme')).toBe('dark');
	});

	it('storage that throws: the stores still work for the page', async () => {
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		document.cookie = 'django_language=fr; path=/';
		document.cookie = 'nuvra_theme=dark; path=/';
		const store = await locale();
		expect(store.locale).toBe('fr');
		store.changeLocale('en');
		expect(store.locale).toBe('en');
		const themes = await theme();
		expect(themes.preference).toBe('dark');
		themes.setTheme('light');
		expect(themes.isDark).toBe(false);
	});
});

describe('theme', () => {
	it.each([
		['nothing', {}, 'system'],
		['stored dark', { stored: 'dark' }, 'dark'],
		['stored blue, cookie dark', { stored: 'blue', cookie: 'dark' }, 'system'],
		['cookie light only', { cookie: 'light' }, 'light']
	])('first value: %s', async (_what, setup: { stored?: string; cookie?: string }, expected) => {
		if (setup.stored) window.localStorage.setItem('nuvra_theme', setup.stored);
		if (setup.cookie) document.cookie = `nuvra_theme=${setup.cookie}; path=/`;
		expect((await theme()).preference).toBe(expected);
	});

	it('setTheme: blue is ignored; dark applies at once and writes storage and the cookie', async () => {
		const store = await theme();
		store.setTheme('blue' as never);
		expect(store.preference).toBe('system');
		expect(window.applyTheme).not.toHaveBeenCalled();
		store.setTheme('dark');
		expect(store.isDark).toBe(true);
		expect(window.applyTheme).toHaveBeenCalledWith('dark');
		expect(window.localStorage.getItem('nuvra_theme')).toBe('dark');
		expect(written.at(-1)).toBe('nuvra_theme=dark; path=/; max-age=63072000; SameSite=Lax');
	});

	it('"system" follows the system appearance as it changes', async () => {
		systemDark = true;
		const store = await theme();
		expect(store.isDark).toBe(true);
		systemDark = false;
		for (const fn of mediaListeners) fn({ matches: false });
		expect(store.isDark).toBe(false);
		store.setTheme('dark');
		for (const fn of mediaListeners) fn({ matches: false });
		expect(store.isDark).toBe(true);
	});
});
