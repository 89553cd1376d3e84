// The first keyring read as the start page meets it, against a fake host: where each keyring
// state leads, what the boot watchdog is told while the read is pending, and the desktop's
// unlock prompt leading to the sign-in page before the keyring answers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

vi.mock('$app/navigation', () => ({
	goto: vi.fn(async () => undefined),
	preloadCode: vi.fn(async () => undefined),
	afterNavigate: vi.fn(),
	beforeNavigate: vi.fn()
}));

let load: () => unknown;
let pendingLoad: { resolve(value: unknown): void; reject(error: unknown): void } | null;

beforeEach(() => {
	pendingLoad = null;
	installFakeHost(window, (cmd: string) => {
		if (cmd === 'plugin:session-store|session_credentials_load') return load();
		if (cmd === 'plugin:session-store|session_credentials_store') return null;
		return null;
	});
	vi.stubGlobal(
		'fetch',
		vi.fn(
			async () =>
				new Response(JSON.stringify({ status: 401, data: { flows: [{ id: 'login' }] }, meta: { is_authenticated: false } }), {
					status: 401,
					headers: { 'content-type': 'application/json' }
				})
		)
	);
});
afterEach(() => {
	removeFakeHost(window);
	vi.unstubAllGlobals();
	delete window.__nuvraBootKeyringWait;
});

async function startPage(): Promise<string> {
	vi.resetModules();
	const page = await import('../../../src/routes/+page');
	try {
		await page.load();
	} catch (thrown) {
		const location = (thrown as { location?: string }).location;
		if (location) return location;
		throw thrown;
	}
	throw new Error('no redirect');
}

const failing = (code: string) => () => {
	throw { code, message: 'Native session storage failed.' };
};

describe('the start page and the keyring', () => {
	it.each([
		['no keyring service', failing('storage_unavailable')],
		['a locked keyring', failing('storage_access_denied')],
		['no stored session', () => null]
	])('%s leads to the sign-in page, never to the dashboard', async (_what, answer) => {
		load = answer;
		expect(await startPage()).toBe('/auth/login');
	});

	it('the boot watchdog is told while the first read is pending, and when it ends', async () => {
		const told: boolean[] = [];
		window.__nuvraBootKeyringWait = (pending) => told.push(pending);
		load = () => new Promise((resolve, reject) => (pendingLoad = { resolve, reject }));
		const target = startPage();
		await vi.waitFor(() => expect(pendingLoad).not.toBeNull(), { timeout: 10_000 });
		expect(told).toEqual([true]);
		pendingLoad!.reject({ code: 'storage_access_denied', message: 'denied' });
		expect(await target).toBe('/auth/login');
		expect(told).toEqual([true, false]);
	});

	it('an unlock prompt on the desktop leads to the sign-in page before the keyring answers', async () => {
		load = () => new Promise((resolve, reject) => (pendingLoad = { resolve, reject }));
		const target = startPage();
		await vi.waitFor(() => expect(pendingLoad).not.toBeNull(), { timeout: 10_000 });
		const { keyringWait, UNLOCK_WAIT_EVENT } = await import('$lib/credentials/keyring-wait.svelte');
		expect(window.__fakeHostEmit!(UNLOCK_WAIT_EVENT, { waiting: true })).toBe(1);
		expect(await target).toBe('/auth/login');
		expect(keyringWait.unlockPrompt).toBe(true);
		window.__fakeHostEmit!(UNLOCK_WAIT_EVENT, { waiting: false });
		expect(keyringWait.unlockPrompt).toBe(false);
		// The read ends and the session check goes on to the service while the host is here.
		pendingLoad!.resolve(null);
		await vi.waitFor(() => expect(fetch).toHaveBeenCalled(), { timeout: 10_000 });
	});
});
