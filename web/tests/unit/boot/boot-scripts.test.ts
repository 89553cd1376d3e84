// @vitest-environment node
// The boot page's two head scripts, run as shipped in a fresh document per case.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import panelTexts from './panel-texts.json';

const DOWNLOAD_URL = 'https://nuvra.example/desktop/download/';
const API_ORIGIN = 'https://api.nuvra.example';
const template = readFileSync(resolve(process.cwd(), 'src/app.html'), 'utf8');
const headScripts = [...template.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) =>
	m[1].replace('%sveltekit.env.PUBLIC_DESKTOP_DOWNLOAD_PAGE_URL%', DOWNLOAD_URL).replace('%sveltekit.env.PUBLIC_API_ORIGIN%', API_ORIGIN)
);

interface Setup {
	storage?: Record<string, string> | 'throws';
	cookie?: string;
	prefersDark?: boolean;
	language?: string;
	desktop?: boolean;
	dark?: boolean;
}

function boot(setup: Setup = {}) {
	const dom = new JSDOM('<!doctype html><html lang="en"><head></head><body></body></html>', {
		url: 'https://localhost/',
		runScripts: 'outside-only'
	});
	const win = dom.window as unknown as Window & typeof globalThis & Record<string, any>;
	const store = new Map<string, string>(Object.entries(setup.storage === 'throws' ? {} : (setup.storage ?? {})));
	const throwing = () => {
		throw new win.DOMException('denied', 'SecurityError');
	};
	Object.defineProperty(win, 'localStorage', {
		configurable: true,
		get: () =>
			setup.storage === 'throws'
				? { getItem: throwing, setItem: throwing }
				: { getItem: (k: string) => (store.has(k) ? store.get(k)! : null), setItem: (k: string, v: string) => void store.set(k, String(v)) }
	});
	Object.defineProperty(win.document, 'cookie', { configurable: true, get: () => setup.cookie ?? '' });
	Object.defineProperty(win.navigator, 'language', { configurable: true, get: () => setup.language ?? 'en-US' });
	const media = {
		matches: setup.prefersDark ?? false,
		listeners: new Set<() => void>(),
		addEventListener(_: string, fn: () => void) {
			this.listeners.add(fn);
		},
		removeEventListener(_: string, fn: () => void) {
			this.listeners.delete(fn);
		}
	};
	win.matchMedia = (() => media) as unknown as typeof win.matchMedia;
	const timers: Array<{ fn: () => void; ms: number }> = [];
	win.setTimeout = ((fn: () => void, ms: number) => timers.push({ fn, ms })) as unknown as typeof setTimeout;
	if (setup.desktop) (win as Record<string, unknown>).__NUVRA_HOST__ = Object.freeze({});
	if (setup.dark) win.document.documentElement.classList.add('dark');
	for (const script of headScripts) win.eval(script);
	const root = win.document.documentElement;
	return {
		win,
		root,
		store,
		media,
		timers,
		setSystemDark(dark: boolean) {
			media.matches = dark;
			for (const fn of [...media.listeners]) fn();
		},
		fire() {
			for (const t of timers.splice(0)) t.fn();
		},
		panel: () => win.document.getElementById('nuvra-boot-fallback')
	};
}

describe('the template', () => {
	it('has exactly two inline head scripts, before the head placeholder that brings the stylesheet', () => {
		expect(headScripts).toHaveLength(2);
		const head = template.slice(template.indexOf('<head>'), template.indexOf('</head>'));
		expect(head.lastIndexOf('</script>')).toBeLessThan(head.indexOf('%sveltekit.head%'));
		expect(template).toMatch(/<body data-sveltekit-preload-data="hover">\s*<div style="display: contents">%sveltekit\.body%<\/div>/);
	});

	it('keeps the head meta in order', () => {
		const order = [
			'<meta charset="utf-8"',
			'name="viewport" content="width=device-width, initial-scale=1"',
			'name="text-scale" content="scale"',
			'name="robots" content="noindex, nofollow"',
			'<script>'
		];
		const at = order.map((s) => template.indexOf(s));
		expect(at.every((v) => v > 0)).toBe(true);
		expect([...at].sort((a, b) => a - b)).toEqual(at);
	});
});

describe('theme', () => {
	const cases: Array<{ name: string; setup: Setup; stored: string; dark: boolean }> = [
		{ name: 'nothing stored, no cookie, light system', setup: {}, stored: 'system', dark: false },
		{ name: 'nothing stored, no cookie, dark system', setup: { prefersDark: true }, stored: 'system', dark: true },
		{ name: 'stored "dark"', setup: { storage: { nuvra_theme: 'dark' } }, stored: 'dark', dark: true },
		{
			name: 'stored "light" on a dark system',
			setup: { storage: { nuvra_theme: 'light' }, prefersDark: true },
			stored: 'light',
			dark: false
		},
		{
			name: 'stored "blue" is system and overwritten',
			setup: { storage: { nuvra_theme: 'blue' }, cookie: 'nuvra_theme=dark' },
			stored: 'system',
			dark: false
		},
		{ name: 'cookie "dark" with nothing stored', setup: { cookie: 'a=1; nuvra_theme=dark' }, stored: 'dark', dark: true },
		{ name: 'cookie name must start the string or follow "; "', setup: { cookie: 'xnuvra_theme=dark' }, stored: 'system', dark: false },
		{ name: 'storage throwing: the cookie decides', setup: { storage: 'throws', cookie: 'nuvra_theme=dark' }, stored: '', dark: true },
		{ name: 'storage throwing, no cookie: system', setup: { storage: 'throws', prefersDark: true }, stored: '', dark: true }
	];
	for (const c of cases)
		it(c.name, () => {
			const page = boot(c.setup);
			expect(page.root.classList.contains('dark')).toBe(c.dark);
			expect(page.root.style.colorScheme).toBe(c.dark ? 'dark' : 'light');
			if (c.stored) expect(page.store.get('nuvra_theme')).toBe(c.stored);
		});

	it('follows the system appearance live while "system", with one listener', () => {
		const page = boot();
		page.setSystemDark(true);
		expect(page.root.classList.contains('dark')).toBe(true);
		page.setSystemDark(false);
		expect(page.root.classList.contains('dark')).toBe(false);
		expect(page.media.listeners.size).toBe(1);
	});

	it('applyTheme switches modes and drops the system listener outside "system"', () => {
		const page = boot({ prefersDark: true });
		page.win.applyTheme!('light');
		expect(page.root.classList.contains('dark')).toBe(false);
		expect(page.media.listeners.size).toBe(0);
		page.setSystemDark(true);
		expect(page.root.classList.contains('dark')).toBe(false);
		page.win.applyTheme!('system');
		expect(page.root.classList.contains('dark')).toBe(true);
		expect(page.media.listeners.size).toBe(1);
		page.win.applyTheme!('dark');
		expect(page.root.style.colorScheme).toBe('dark');
		expect(page.store.get('nuvra_theme')).toBe('system');
	});
});

describe('language', () => {
	const cases: Array<{ name: string; setup: Setup; lang: string; stored: string | undefined }> = [
		{ name: 'stored "fr"', setup: { storage: { nuvra_locale: 'fr' } }, lang: 'fr', stored: 'fr' },
		{ name: 'cookie django_language "fr" is stored', setup: { cookie: 'django_language=fr' }, lang: 'fr', stored: 'fr' },
		{ name: 'browser fr-CA', setup: { language: 'fr-CA' }, lang: 'fr', stored: 'fr' },
		{ name: 'browser de-DE gives en', setup: { language: 'de-DE' }, lang: 'en', stored: 'en' },
		{
			name: 'stored "de" gives en without the cookie and stays stored',
			setup: { storage: { nuvra_locale: 'de' }, cookie: 'django_language=fr' },
			lang: 'en',
			stored: 'de'
		},
		{ name: 'cookie "de" gives en', setup: { cookie: 'django_language=de', language: 'fr-FR' }, lang: 'en', stored: 'en' },
		{ name: 'storage throwing: cookie decides', setup: { storage: 'throws', cookie: 'django_language=fr' }, lang: 'fr', stored: undefined }
	];
	for (const c of cases)
		it(c.name, () => {
			const page = boot(c.setup);
			expect(page.root.getAttribute('lang')).toBe(c.lang);
			expect(page.store.get('nuvra_locale')).toBe(c.stored);
		});
});

describe('start-up watchdog', () => {
	const [title, body, link] = panelTexts as [string, string][];

	it('does nothing in a browser', () => {
		const page = boot();
		expect(page.win.__nuvraMarkBootReady).toBeUndefined();
		expect(page.timers).toHaveLength(0);
	});

	it('arms one 12000 ms timer in the desktop shell', () => {
		const page = boot({ desktop: true });
		expect(typeof page.win.__nuvraMarkBootReady).toBe('function');
		expect(page.timers.map((t) => t.ms)).toEqual([12000]);
	});

	it('a mark before the timer means no panel ever', () => {
		const page = boot({ desktop: true });
		page.win.__nuvraMarkBootReady!();
		page.fire();
		expect(page.panel()).toBeNull();
	});

	const variants: Array<{ name: string; setup: Setup; lang: 0 | 1; bg: string; fg: string; linkBg: string; linkFg: string }> = [
		{
			name: 'English, light',
			setup: {},
			lang: 0,
			bg: 'rgb(255, 255, 255)',
			fg: 'rgb(17, 17, 17)',
			linkBg: 'rgb(17, 17, 17)',
			linkFg: 'rgb(255, 255, 255)'
		},
		{
			name: 'French, dark',
			setup: { storage: { nuvra_locale: 'fr', nuvra_theme: 'dark' } },
			lang: 1,
			bg: 'rgb(10, 10, 10)',
			fg: 'rgb(245, 245, 245)',
			linkBg: 'rgb(245, 245, 245)',
			linkFg: 'rgb(17, 17, 17)'
		}
	];
	for (const v of variants)
		it(`without a mark the panel covers the window at 12 s (${v.name})`, () => {
			const page = boot({ ...v.setup, desktop: true });
			page.fire();
			const panel = page.panel()!;
			expect(panel).not.toBeNull();
			expect(panel.parentElement).toBe(page.win.document.body);
			expect(panel.style.position).toBe('fixed');
			expect(panel.style.zIndex).toBe('2147483647');
			expect(panel.style.backgroundColor || panel.style.background).toContain(v.bg);
			expect(panel.style.color).toBe(v.fg);
			const [h, p1, p2, a] = [...panel.children] as HTMLElement[];
			expect(h.tagName).toBe('H1');
			expect(h.textContent).toBe(title[v.lang]);
			expect(p1.textContent).toBe(body[v.lang]);
			expect(p2.textContent).toBe(DOWNLOAD_URL);
			expect(a.tagName).toBe('A');
			expect(a.getAttribute('href')).toBe(DOWNLOAD_URL);
			expect(a.textContent).toBe(link[v.lang]);
			expect(a.style.color).toBe(v.linkFg);
			expect(a.style.backgroundColor || a.style.background).toContain(v.linkBg);
		});

	it('a late mark removes the panel; marking again is harmless', () => {
		const page = boot({ desktop: true });
		page.fire();
		expect(page.panel()).not.toBeNull();
		page.win.__nuvraMarkBootReady!();
		expect(page.panel()).toBeNull();
		page.win.__nuvraMarkBootReady!();
		expect(page.panel()).toBeNull();
	});
});

describe('a pending keyring answer', () => {
	const [title, body] = panelTexts as [string, string][];
	const keyringTitle = ['Nuvra is waiting for the system keyring', 'Nuvra attend le trousseau du syst\u00e8me'];
	for (const [lang, setup] of [
		[0, {}],
		[1, { storage: { nuvra_locale: 'fr' } }]
	] as const)
		it(`names the keyring, not the network, and offers no reinstall (${lang ? 'French' : 'English'})`, () => {
			const page = boot({ ...setup, desktop: true });
			page.win.__nuvraBootKeyringWait!(true);
			page.fire();
			const panel = page.panel()!;
			expect(panel.getAttribute('data-reason')).toBe('keyring');
			expect(panel.querySelector('h1')!.textContent).toBe(keyringTitle[lang]);
			expect(panel.textContent).not.toContain(body[lang]);
			expect(panel.textContent).toContain(lang ? 'trousseau' : 'keyring');
			expect(panel.querySelector('a')).toBeNull();
		});

	it('once answered, the keyring panel goes and the watchdog counts anew from then', () => {
		const page = boot({ desktop: true });
		page.win.__nuvraBootKeyringWait!(true);
		page.fire();
		page.win.__nuvraBootKeyringWait!(false);
		expect(page.panel()).toBeNull();
		expect(page.timers.map((t) => t.ms)).toEqual([12000]);
		page.fire();
		expect(page.panel()!.getAttribute('data-reason')).toBe('start');
		expect(page.panel()!.querySelector('h1')!.textContent).toBe(title[0]);
	});

	it('an answer before the timer changes nothing; a mounted client never shows a panel', () => {
		const answered = boot({ desktop: true });
		answered.win.__nuvraBootKeyringWait!(true);
		answered.win.__nuvraBootKeyringWait!(false);
		answered.fire();
		expect(answered.panel()!.getAttribute('data-reason')).toBe('start');

		const mounted = boot({ desktop: true });
		mounted.win.__nuvraBootKeyringWait!(true);
		mounted.win.__nuvraMarkBootReady!();
		mounted.fire();
		mounted.win.__nuvraBootKeyringWait!(false);
		expect(mounted.panel()).toBeNull();
		expect(mounted.timers).toHaveLength(0);
	});
});

describe("the service's connection", () => {
	const preconnects = (page: ReturnType<typeof boot>) =>
		[...page.win.document.head.querySelectorAll('link[rel="preconnect"]')].map((l) => [
			l.getAttribute('href'),
			l.getAttribute('crossorigin')
		]);

	it('opens at once in the desktop shell, anonymous as its reads; not in a browser', () => {
		expect(preconnects(boot({ desktop: true }))).toEqual([[API_ORIGIN, 'anonymous']]);
		expect(preconnects(boot())).toEqual([]);
	});
});
