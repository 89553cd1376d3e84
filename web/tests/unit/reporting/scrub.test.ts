import { describe, expect, it } from 'vitest';
import { scrubErrorReport, scrubQueryString, scrubUrlString, SCRUBBED_KEYS, SCRUBBED_QUERY_KEYS } from '$lib/reporting/scrub';

const S = '[scrubbed]';

describe('scrubErrorReport', () => {
	const cases: Array<[string, unknown, unknown]> = [
		['null', null, null],
		['undefined', undefined, undefined],
		['number', 42, 42],
		['boolean', true, true],
		[
			'notes and nested first_name scrubbed, age kept',
			{ notes: 'long clinical text', patient: { first_name: 'Ada', age: 40 } },
			{ notes: S, patient: { first_name: S, age: 40 } }
		],
		[
			'listed key scrubs objects, arrays and null alike',
			{ content: { a: 1 }, transcript: ['x'], email: null },
			{ content: S, transcript: S, email: S }
		],
		['keys match exactly (case-sensitive)', { Email: 'a@b', EMAIL: 'c' }, { Email: 'a@b', EMAIL: 'c' }],
		['a code key inside an object stays', { extra: { code: 'validation_error' } }, { extra: { code: 'validation_error' } }],
		['arrays element by element', [{ password: 'p' }, 'plain', 3], [{ password: S }, 'plain', 3]],
		['query_string member', { query_string: 'token=1&x=2' }, { query_string: `token=%5Bscrubbed%5D&x=2` }],
		[
			'strings anywhere pass the URL scrubber',
			{ url: '/auth/provider/callback?code=xyz&state=1&page=2#top' },
			{ url: '/auth/provider/callback?code=%5Bscrubbed%5D&state=%5Bscrubbed%5D&page=2#top' }
		],
		[
			'added keys: session and ID tokens, headers, CSRF, password changes',
			{
				session_token: 't',
				idToken: 'g',
				'x-session-token': 'h',
				authorization: 'Bearer x',
				cookie: 'a=b',
				csrfmiddlewaretoken: 'c',
				current_password: 'a',
				new_password: 'b',
				secret: 's',
				recovery_codes: ['1']
			},
			{
				session_token: S,
				idToken: S,
				'x-session-token': S,
				authorization: S,
				cookie: S,
				csrfmiddlewaretoken: S,
				current_password: S,
				new_password: S,
				secret: S,
				recovery_codes: S
			}
		]
	];
	for (const [name, input, expected] of cases) it(name, () => expect(scrubErrorReport(input)).toEqual(expected));

	it('never modifies its input', () => {
		const input = { notes: 'x', inner: { token: 'y', url: '/a?token=1' } };
		const copy = structuredClone(input);
		scrubErrorReport(input);
		expect(input).toEqual(copy);
	});

	it('survives a cycle', () => {
		const a: Record<string, unknown> = { name: 'a' };
		a.self = a;
		a.list = [a];
		expect(scrubErrorReport(a)).toEqual({ name: 'a', self: '[Circular]', list: ['[Circular]'] });
	});

	it('keeps an object seen twice side by side (not a cycle)', () => {
		const shared = { age: 3 };
		expect(scrubErrorReport({ a: shared, b: shared })).toEqual({ a: { age: 3 }, b: { age: 3 } });
	});

	it('stops at a safe depth', () => {
		let deep: Record<string, unknown> = { end: true };
		for (let i = 0; i < 100; i++) deep = { next: deep };
		const out = JSON.stringify(scrubErrorReport(deep));
		expect(out).toContain('[Truncated]');
	});

	it('rebuilds objects from own enumerable entries only, as plain objects', () => {
		class Thing {
			visible = 1;
			get hidden() {
				return 2;
			}
		}
		const out = scrubErrorReport(new Thing()) as object;
		expect(out).toEqual({ visible: 1 });
		expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
	});
});

describe('query strings', () => {
	const cases: Array<[string, string]> = [
		['q=a b&token=1', 'q=a+b&token=%5Bscrubbed%5D'],
		['token=a&token=b', 'token=%5Bscrubbed%5D'],
		['Password=x&TOKEN=y', 'Password=%5Bscrubbed%5D&TOKEN=%5Bscrubbed%5D'],
		['page=2&sort=a b', 'page=2&sort=a b'],
		['', '']
	];
	for (const [input, expected] of cases) it(`${input} → ${expected}`, () => expect(scrubQueryString(input)).toBe(expected));

	const urls: Array<[string, string]> = [
		['Is this fine?', 'Is this fine?'],
		['no query here', 'no query here'],
		['/p?code=1#x?token=2', '/p?code=%5Bscrubbed%5D#x?token=2'],
		['/p?#frag', '/p?#frag'],
		['failed: https://x.example/cb?state=abc&ok=1 (timeout)', 'failed: https://x.example/cb?state=%5Bscrubbed%5D&ok=1+%28timeout%29']
	];
	for (const [input, expected] of urls) it(`URL ${input}`, () => expect(scrubUrlString(input)).toBe(expected));

	it('the query list is the key list plus code and state, lower-cased', () => {
		for (const k of SCRUBBED_KEYS) expect(SCRUBBED_QUERY_KEYS.has(k.toLowerCase())).toBe(true);
		expect(SCRUBBED_QUERY_KEYS.has('code')).toBe(true);
		expect(SCRUBBED_QUERY_KEYS.has('state')).toBe(true);
		expect(SCRUBBED_KEYS.has('code')).toBe(false);
	});
});
