import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readCookie, writeCookie } from '$lib/desktop/cookies';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

let jar = '';
let written: string[] = [];
beforeEach(() => {
	written = [];
	Object.defineProperty(document, 'cookie', {
		configurable: true,
		get: () => jar,
		set: (v: string) => written.push(v)
	});
});
afterEach(() => {
	delete (document as unknown as Record<string, unknown>).cookie;
	removeFakeHost(window);
});

describe('readCookie', () => {
	const cases: Array<[string, string, string | null]> = [
		['', 'nuvra_theme', null],
		['nuvra_theme=dark', 'nuvra_theme', 'dark'],
		['a=1; nuvra_theme=light; b=2', 'nuvra_theme', 'light'],
		['nuvra_theme=dark; nuvra_theme=light', 'nuvra_theme', 'dark'],
		['xnuvra_theme=dark', 'nuvra_theme', null],
		['a=1;nuvra_theme=dark', 'nuvra_theme', null],
		['sidebar:state=true', 'sidebar:state', 'true'],
		['django_language=fr%2DCA', 'django_language', 'fr-CA'],
		['name=caf%C3%A9', 'name', 'café'],
		['name=%E0%A4%A', 'name', '%E0%A4%A'],
		['name=100%', 'name', '100%'],
		['name=', 'name', '']
	];
	for (const [cookie, name, expected] of cases)
		it(`${JSON.stringify(cookie)} → ${name} = ${JSON.stringify(expected)}`, () => {
			jar = cookie;
			expect(readCookie(name)).toBe(expected);
		});

	it('a cookie string that throws reads as no cookie', () => {
		Object.defineProperty(document, 'cookie', {
			configurable: true,
			get: () => {
				throw new Error('denied');
			}
		});
		expect(readCookie('x')).toBeNull();
	});
});

describe('writeCookie', () => {
	it('writes name, encoded value, path, max-age and SameSite in a browser (no Secure on http)', () => {
		writeCookie('django_language', 'fr; x=1', 31536000);
		expect(written).toEqual(['django_language=fr%3B%20x%3D1; path=/; max-age=31536000; SameSite=Lax']);
	});

	it('writes nothing in the desktop shell, whatever the name', () => {
		installFakeHost(window);
		for (const name of ['nuvra_theme', 'django_language', 'anything']) writeCookie(name, 'v', 10);
		expect(written).toEqual([]);
	});
});
