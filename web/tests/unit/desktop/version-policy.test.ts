import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';
import {
	compareDesktopVersions,
	DesktopVersionFormatError,
	desktopVersionRedirect,
	fetchDesktopVersionPolicy,
	normalizeDownloadPageUrl,
	resetVersionPolicyForTests
} from '$lib/desktop/version-policy';

describe('versions', () => {
	it.each([
		['0.10.0', '0.9.9', 1],
		['0.5.2', '0.6.0', -1],
		['1.0.0', '1.0.0', 0],
		['0.0.0', '0.0.1', -1],
		['9007199254740993.0.0', '9007199254740992.0.0', 1]
	])('%s against %s', (a, b, expected) => expect(compareDesktopVersions(a, b)).toBe(expected));

	it.each(['1.02.0', '1.2', '1.2.3-beta', ' 1.2.3', '1.2.3 ', 'v1.2.3', '', '-1.0.0', '1.2.3.4'])('"%s" is not a version text', (value) => {
		expect(() => compareDesktopVersions(value, '1.0.0')).toThrow(DesktopVersionFormatError);
		expect(() => compareDesktopVersions(value, '1.0.0')).toThrow(`Version desktop invalide (format attendu MAJOR.MINOR.PATCH) : ${value}`);
	});
});

describe('download page addresses (web domain localhost:8443)', () => {
	it.each([
		[undefined, 'https://localhost:8443/desktop/download/'],
		['', 'https://localhost:8443/desktop/download/'],
		['/desktop/other/', 'https://localhost:8443/desktop/other/'],
		['https://localhost:8443/x?y=1', 'https://localhost:8443/x?y=1']
	])('%s is accepted as %s', (value, expected) => expect(normalizeDownloadPageUrl(value)).toBe(expected));

	it.each([
		'http://localhost:8443/desktop/download/',
		'https://localhost:9999/desktop/download/',
		'https://localhost/desktop/download/',
		'https://localhost:8443.evil.example/x',
		'https://evillocalhost:8443/x',
		'//evil.example/x',
		'https://user:pw@localhost:8443/x',
		'javascript:alert(1)'
	])('%s is refused', (value) => expect(() => normalizeDownloadPageUrl(value)).toThrow(`Invalid desktop download page URL: ${value}`));
});

describe('the version gate', () => {
	let answer: () => Promise<Response>;
	const fetchImpl = vi.fn((_url: string, init?: RequestInit) => {
		void init;
		return answer();
	}) as unknown as typeof fetch & { mock: { calls: [string, RequestInit][] } };
	const policy = (min: string) => () =>
		Promise.resolve(new Response(JSON.stringify({ min_supported_version: min, download_page_url: 'https://localhost:8443/d/' })));

	beforeEach(() => {
		resetVersionPolicyForTests();
		(fetchImpl as unknown as ReturnType<typeof vi.fn>).mockClear();
		installFakeHost(window, () => null);
	});
	afterEach(() => {
		removeFakeHost(window);
		vi.useRealTimers();
	});

	it('below the minimum every path but the upgrade page is sent there; asked again each time', async () => {
		answer = policy('99.0.0');
		expect(await desktopVersionRedirect('/', fetchImpl)).toBe('/desktop-upgrade');
		expect(await desktopVersionRedirect('/dashboard', fetchImpl)).toBe('/desktop-upgrade');
		expect(await desktopVersionRedirect('/desktop-upgrade', fetchImpl)).toBeNull();
		expect(fetchImpl).toHaveBeenCalledTimes(2);
		const [url, init] = (fetchImpl as any).mock.calls[0];
		expect(url).toBe('https://localhost:8443/api/desktop/version-policy/');
		expect(new Headers(init.headers).get('Accept')).toBe('application/json');
		expect([...new Headers(init.headers).keys()]).toEqual(['accept']);
	});

	it('a satisfied policy is not asked again this page life', async () => {
		answer = policy('0.0.1');
		expect(await desktopVersionRedirect('/', fetchImpl)).toBeNull();
		expect(await desktopVersionRedirect('/patients', fetchImpl)).toBeNull();
		expect(fetchImpl).toHaveBeenCalledTimes(1);
	});

	it.each([
		['a 500', () => Promise.resolve(new Response('{}', { status: 500 }))],
		['HTML', () => Promise.resolve(new Response('<html>captive portal</html>', { status: 200 }))],
		['a number for the version', () => Promise.resolve(new Response(JSON.stringify({ min_supported_version: 6, download_page_url: 'x' })))],
		['a malformed minimum', policy('1.02.0')],
		['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))]
	])('%s lets the app run and asks again at the next load', async (_what, failing) => {
		answer = failing;
		expect(await desktopVersionRedirect('/', fetchImpl)).toBeNull();
		expect(await desktopVersionRedirect('/x', fetchImpl)).toBeNull();
		expect(fetchImpl).toHaveBeenCalledTimes(2);
	});

	it('an answer later than 2.5 s counts as no policy', async () => {
		vi.useFakeTimers();
		answer = () =>
			new Promise((_, reject) =>
				(fetchImpl as any).mock.calls.at(-1)[1].signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
			);
		const read = fetchDesktopVersionPolicy(fetchImpl);
		await vi.advanceTimersByTimeAsync(2500);
		expect(await read).toBeNull();
	});

	it('a browser never asks', async () => {
		removeFakeHost(window);
		answer = policy('99.0.0');
		expect(await desktopVersionRedirect('/', fetchImpl)).toBeNull();
		expect(fetchImpl).not.toHaveBeenCalled();
	});
});
