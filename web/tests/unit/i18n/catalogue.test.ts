import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { m, currentLocale, isSupportedLocale, setLocaleSource, supportedLocales } from '$lib/i18n';
import MessageMarkup from '$lib/i18n/MessageMarkup.svelte';
import { compile, typographyErrors } from '../../../../tools/messages/catalogue.mjs';
import { topLevelDuplicates } from '../../../../tools/messages/generate.mjs';

afterEach(() => {
	setLocaleSource(() => 'en');
	document.documentElement.setAttribute('lang', 'en');
});

describe('language choice', () => {
	const cases: Array<{ name: string; accessor: string; option?: 'en' | 'fr'; expected: string }> = [
		{ name: 'current "en" gives English', accessor: 'en', expected: 'Downloading… 42%' },
		{ name: 'current "fr" gives French with a space before %', accessor: 'fr', expected: 'Téléchargement… 42 %' },
		{ name: 'option "fr" wins over current "en"', accessor: 'en', option: 'fr', expected: 'Téléchargement… 42 %' },
		{ name: 'option "en" wins over current "fr"', accessor: 'fr', option: 'en', expected: 'Downloading… 42%' },
		{ name: 'any other current value gives French', accessor: 'de', expected: 'Téléchargement… 42 %' },
		{ name: 'upper-case "EN" gives French', accessor: 'EN', expected: 'Téléchargement… 42 %' },
		{ name: 'the empty value gives French', accessor: '', expected: 'Téléchargement… 42 %' }
	];
	for (const c of cases)
		it(c.name, () => {
			setLocaleSource(() => c.accessor);
			const options = c.option ? { locale: c.option } : undefined;
			expect(m.upgrade_downloading({ percent: 42 }, options)).toBe(c.expected);
		});

	it('follows the accessor at the moment of each call', () => {
		let lang = 'en';
		setLocaleSource(() => lang);
		expect(m.nav_settings()).toBe('Settings');
		lang = 'fr';
		expect(m.nav_settings()).toBe('Paramètres');
	});
});

describe('default accessor', () => {
	it('follows the language the boot page set on <html> until the store installs its own', async () => {
		const { vi } = await import('vitest');
		vi.resetModules();
		document.documentElement.setAttribute('lang', 'fr');
		const fresh = await import('$lib/i18n/runtime');
		expect(fresh.currentLocale()).toBe('fr');
		document.documentElement.setAttribute('lang', 'de');
		expect(fresh.currentLocale()).toBe('en');
		document.documentElement.removeAttribute('lang');
		expect(fresh.currentLocale()).toBe('en');
	});
});

describe('supported locales', () => {
	const cases: Array<[unknown, boolean]> = [
		['en', true],
		['fr', true],
		['EN', false],
		['fr-CA', false],
		['en-GB', false],
		['', false],
		[undefined, false],
		[null, false],
		['de', false]
	];
	for (const [value, expected] of cases)
		it(`isSupportedLocale(${JSON.stringify(value)}) is ${expected}`, () => expect(isSupportedLocale(value)).toBe(expected));
	it('lists en then fr', () => expect([...supportedLocales]).toEqual(['en', 'fr']));
	it('currentLocale reads the installed accessor', () => {
		setLocaleSource(() => 'fr');
		expect(currentLocale()).toBe('fr');
	});
});

describe('placeholders', () => {
	it('inserts every placeholder as its plain text form', () => {
		expect(m.upgrade_version_line({ currentVersion: '0.5.2', minSupportedVersion: '0.6.0' }, { locale: 'fr' })).toBe(
			'Version actuelle : 0.5.2. Version minimale : 0.6.0.'
		);
	});
	it('inserts values verbatim in plain messages (no escaping, no formatting)', () => {
		expect(m.upgrade_download_open_failed({ url: 'https://x.example/?a=1&b=<2>' })).toBe(
			'Could not open the download page. Open https://x.example/?a=1&b=<2> in your browser.'
		);
	});
});

describe('emphasis messages', () => {
	const email = 'a<b&c"d@x.example';
	it('escapes the value inside the markup text', () => {
		expect(m.password_reset_code_sent({ email })).toBe('We sent a 6-digit code to <strong>a&lt;b&amp;c&quot;d@x.example</strong>.');
	});
	it('renders as parts with the value shown exactly as typed, inside <strong>', () => {
		document.body.innerHTML = '';
		const view = mount(MessageMarkup, {
			target: document.body,
			props: { parts: m.password_reset_code_sent__parts({ email }, { locale: 'fr' }) }
		});
		flushSync();
		const strong = document.body.querySelectorAll('strong');
		expect(strong).toHaveLength(1);
		expect(strong[0].textContent).toBe(email);
		expect(strong[0].children).toHaveLength(0);
		expect(document.body.textContent).toBe(`Nous avons envoyé un code à 6 chiffres à ${email}.`);
		unmount(view);
	});
});

describe('catalogue checks', () => {
	const good = { en: 'Saved', fr: 'Sauvegardé' };
	const cases: Array<{ name: string; entry: Record<string, unknown>; error: RegExp }> = [
		{ name: 'missing French', entry: { en: 'Saved' }, error: /missing French text/ },
		{ name: 'missing English', entry: { fr: 'Sauvegardé' }, error: /missing English text/ },
		{ name: 'empty text', entry: { en: '', fr: 'x' }, error: /missing English text/ },
		{ name: 'unknown placeholder', entry: { en: 'Hi {nmae}', fr: 'Salut {nmae}' }, error: /unknown placeholder "\{nmae\}"/ },
		{ name: 'bad placeholder syntax', entry: { en: 'Hi {first name}', fr: 'Salut' }, error: /bad placeholder/ },
		{ name: 'unclosed brace', entry: { en: 'Hi {name', fr: 'Salut' }, error: /unclosed/ },
		{ name: 'stray closing brace', entry: { en: 'Hi name}', fr: 'Salut' }, error: /stray/ },
		{ name: 'markup in a plain message', entry: { en: 'A <b>bold</b> move', fr: 'Un coup' }, error: /markup in a plain-text message/ },
		{ name: 'markup other than strong', entry: { en: 'A <em>x</em>', fr: 'Un', markup: true }, error: /markup other than <strong>/ },
		{ name: 'unbalanced strong', entry: { en: 'A <strong>x', fr: 'Un', markup: true }, error: /unclosed <strong>/ },
		{ name: 'French colon without a space', entry: { en: 'Version: 1', fr: 'Version: 1' }, error: /":" needs an ordinary space/ },
		{ name: 'French question mark after a non-breaking space', entry: { en: 'Sure?', fr: 'Sûr\u00a0?' }, error: /non-breaking space/ },
		{ name: 'French percent glued to the number', entry: { en: '{percent}%', fr: '{percent}%' }, error: /"%" needs an ordinary space/ },
		{
			name: 'guillemets without inner spaces',
			entry: { en: 'No “{query}”', fr: 'Aucun «{query}»' },
			error: /"«" needs an ordinary space after/
		},
		{ name: 'English straight quotes', entry: { en: 'Click "OK"', fr: 'Cliquez sur « OK »' }, error: /straight double quotes/ },
		{ name: 'both apostrophes in one text', entry: { en: 'x', fr: "L’aide et l'application" }, error: /mixes/ },
		{ name: 'unknown field', entry: { ...good, comment: 'x' }, error: /unknown field "comment"/ },
		{ name: 'unknown allowance', entry: { ...good, allow: ['anything'] }, error: /unknown allowance/ }
	];
	for (const c of cases)
		it(`refuses ${c.name}`, () => {
			const result = compile([{ name: 'seeded', entries: { bad_entry: c.entry, fine_entry: good } }]);
			expect(result.ok).toBe(false);
			expect(result.errors.join('\n')).toMatch(c.error);
			expect(result.errors.every((e: string) => e.startsWith('seeded: bad_entry'))).toBe(true);
		});

	it('refuses a key defined in two areas', () => {
		const result = compile([
			{ name: 'one', entries: { same_key: good } },
			{ name: 'two', entries: { same_key: good } }
		]);
		expect(result.errors).toEqual(['two: same_key: key already defined in one']);
	});

	it('finds a key written twice in one source', () => {
		expect(topLevelDuplicates('{ "a": { "en": "x", "fr": "y" }, "b": {"en": "a"}, "a": {} }')).toEqual(['a']);
	});

	const accepted: Array<[string, string, string[]?]> = [
		['fr', 'Heure : 10:30'],
		['fr', 'Aucun {term} ne correspond à « {query} »'],
		['fr', 'Téléchargement… {percent} %'],
		['fr', 'Voir https://x.example'],
		['en', 'Click "More info"', ['straight-quotes']],
		['en', 'No {term} matches “{query}”']
	];
	for (const [lang, text, allow] of accepted)
		it(`accepts ${lang} "${text}"`, () => expect(typographyErrors(lang, text, allow)).toEqual([]));

	it('accepts the real sources', async () => {
		const { generate } = await import('../../../../tools/messages/generate.mjs');
		const result = generate(process.cwd());
		expect(result.errors).toEqual([]);
	});

	it("gives a message the union of both texts' placeholders", () => {
		const result = compile([{ name: 'a', entries: { empty_list: { en: 'No {terms} yet', fr: 'Aucun {term}' } } }]);
		expect(result.messages.get('empty_list').params).toEqual(['term', 'terms']);
	});
});

describe('generator run', () => {
	it('a bad source fails the run and writes nothing', async () => {
		const { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync } = await import('node:fs');
		const { join } = await import('node:path');
		const { tmpdir } = await import('node:os');
		const { generate } = await import('../../../../tools/messages/generate.mjs');
		const dir = mkdtempSync(join(tmpdir(), 'catalogue-'));
		mkdirSync(join(dir, 'src/lib/i18n/messages'), { recursive: true });
		writeFileSync(join(dir, 'src/lib/i18n/messages/area.json'), JSON.stringify({ only_english: { en: 'Saved' } }));
		const result = generate(dir);
		expect(result.ok).toBe(false);
		expect(result.errors).toEqual(['area: only_english: missing French text']);
		expect(existsSync(join(dir, 'src/lib/i18n/generated/messages.js'))).toBe(false);
		writeFileSync(join(dir, 'src/lib/i18n/messages/area.json'), JSON.stringify({ saved: { en: 'Saved', fr: 'Enregistré' } }));
		expect(generate(dir).ok).toBe(true);
		expect(existsSync(join(dir, 'src/lib/i18n/generated/messages.js'))).toBe(true);
		rmSync(dir, { recursive: true, force: true });
	});
});
