// The authentication core against a fake host (keyring, native revocations) and a fake
// account service: the order of what is sent, and what is refused before being sent.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => undefined), afterNavigate: vi.fn(), beforeNavigate: vi.fn() }));

type Json = Record<string, unknown>;
type Reply = { status: number; body?: Json };
let stored: string | null;
let hostAnswers: Record<string, (args: any) => unknown>;
let replies: Reply[];
let sent: { method: string; url: string; headers: Headers; body: unknown; credentials?: string }[];

// The commands, without the keyring's unlock-prompt listener the first read sets up.
const hostCalls = () =>
	(window.__fakeHostCalls ?? []).filter((c) => c.cmd !== 'plugin:event|listen').map((c) => c.cmd.replace('plugin:session-store|', ''));

async function core() {
	vi.resetModules();
	return {
		token: await import('$lib/credentials/session-token'),
		allauth: await import('$lib/auth/allauth'),
		snapshot: await import('$lib/credentials/snapshot'),
		google: await import('$lib/auth/google')
	};
}

const signedIn = (token?: string): Reply => ({
	status: 200,
	body: {
		status: 200,
		data: { user: { id: 1, email: 'demo@nuvra.example' }, methods: [] },
		meta: { is_authenticated: true, ...(token ? { session_token: token } : {}) }
	}
});
const loggedOut = (status: 401 | 410): Reply => ({
	status,
	body: { status, data: { flows: [{ id: 'login' }] }, meta: { is_authenticated: status === 401 ? false : null } }
});

beforeEach(() => {
	stored = 'T1';
	replies = [];
	sent = [];
	hostAnswers = {
		'plugin:session-store|session_credentials_load': () => stored,
		'plugin:session-store|session_credentials_store': (args) => {
			stored = args.token ?? null;
			return null;
		},
		recording_native_sync_clear: () => null,
		audio_v3_delivery_clear: () => null
	};
	installFakeHost(window, (cmd: string, args: any) => {
		const fn = hostAnswers[cmd];
		if (!fn) throw `Command ${cmd} not allowed by ACL`;
		return fn(args);
	});
	vi.stubGlobal(
		'fetch',
		vi.fn(async (url: string, init: RequestInit) => {
			sent.push({
				method: init.method ?? 'GET',
				url,
				headers: new Headers(init.headers),
				body: init.body ? JSON.parse(String(init.body)) : undefined,
				credentials: init.credentials
			});
			const reply = replies.shift() ?? { status: 500, body: {} };
			return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), {
				status: reply.status,
				headers: { 'content-type': 'application/json' }
			});
		})
	);
});
afterEach(() => {
	removeFakeHost(window);
	vi.unstubAllGlobals();
});

describe('token store', () => {
	it('concurrent loads share one keyring read; desktop requests carry the token and no cookie', async () => {
		const { token, allauth } = await core();
		await Promise.all([token.loadSessionToken(), token.loadSessionToken(), token.loadSessionToken()]);
		expect(hostCalls().filter((c) => c === 'session_credentials_load')).toHaveLength(1);
		expect(token.getSessionToken()).toBe('T1');
		replies.push(signedIn());
		await allauth.allauthGet('/auth/session');
		expect(sent[0].url).toBe('https://localhost:8443/_allauth/app/v1/auth/session');
		expect(sent[0].headers.get('X-Session-Token')).toBe('T1');
		expect(sent[0].headers.get('X-Desktop-Version')).toMatch(/^\d+\.\d+\.\d+$/);
		expect(sent[0].credentials).toBe('omit');
	});

	it.each([
		['an empty string', () => '', 'storage_corrupted'],
		['a number', () => 42, 'storage_corrupted'],
		[
			'a locked keyring',
			() => {
				throw { code: 'storage_access_denied', message: 'Access to native session storage was denied.' };
			},
			'storage_access_denied'
		],
		[
			'no keyring',
			() => {
				throw { code: 'storage_unavailable', message: 'Native session storage is unavailable.' };
			},
			'storage_unavailable'
		]
	])('a load answering %s fails with the storage error and is tried again next time', async (_what, answer, code) => {
		const { token } = await core();
		hostAnswers['plugin:session-store|session_credentials_load'] = answer;
		const error = await token.loadSessionToken().catch((e) => e);
		expect(error).toBeInstanceOf(token.SessionCredentialStorageError);
		expect(error.message).toBe('Protected session storage is unavailable.');
		expect(error.code).toBe(code);
		hostAnswers['plugin:session-store|session_credentials_load'] = () => 'T2';
		await token.loadSessionToken();
		expect(token.getSessionToken()).toBe('T2');
	});

	it.each(['invalid_session_token', 'storage_corrupted'])(
		'an unreadable item (%s) is removed after revocation and the user starts signed out',
		async (code) => {
			const { token } = await core();
			hostAnswers['plugin:session-store|session_credentials_load'] = () => {
				throw { code, message: 'Native session storage contains invalid data.' };
			};
			await token.loadSessionToken();
			expect(token.getSessionToken()).toBeNull();
			expect(hostCalls()).toEqual([
				'session_credentials_load',
				'recording_native_sync_clear',
				'audio_v3_delivery_clear',
				'session_credentials_store'
			]);
			expect(stored).toBeNull();
		}
	);

	it('the legacy web-storage token is removed and never read', async () => {
		window.localStorage.setItem('nuvra-session-token', 'OLD');
		const { token } = await core();
		await token.loadSessionToken();
		expect(window.localStorage.getItem('nuvra-session-token')).toBeNull();
		expect(token.getSessionToken()).toBe('T1');
	});

	it.each([
		['one revocation failing', ['audio_v3_delivery_clear'], 'delivery busy'],
		['both failing', ['audio_v3_delivery_clear', 'recording_native_sync_clear'], 'Native credential revocation failed.']
	])('%s stops the token change before the keyring is written', async (_what, failing, message) => {
		const { token, snapshot } = await core();
		await token.loadSessionToken();
		for (const cmd of failing)
			hostAnswers[cmd] = () => {
				throw new Error('delivery busy');
			};
		const error = await token.replaceSessionToken('T9', snapshot.captureAuthSnapshot()).catch((e) => e);
		expect(error.message).toBe(message);
		expect(failing.length === 2 ? error instanceof AggregateError : true).toBe(true);
		expect(hostCalls()).not.toContain('session_credentials_store');
		expect(token.getSessionToken()).toBe('T1');
	});

	it('an upload path this build does not have holds no token: the change goes on', async () => {
		const { token, snapshot } = await core();
		await token.loadSessionToken();
		hostAnswers.recording_native_sync_clear = () => {
			throw 'recording_native_sync_clear is not available in this build';
		};
		await token.replaceSessionToken('T9', snapshot.captureAuthSnapshot());
		expect(stored).toBe('T9');
		hostAnswers.recording_native_sync_clear = () => {
			throw 'audio_v3_delivery_clear is not available in this build';
		};
		await expect(token.replaceSessionToken('T10', snapshot.captureAuthSnapshot())).rejects.toBe(
			'audio_v3_delivery_clear is not available in this build'
		);
		expect(stored).toBe('T9');
	});

	it('a consumer registered after sign-in gets the installed token at once; a new token reaches it after revocation', async () => {
		const { token, snapshot } = await core();
		await token.loadSessionToken();
		const bootstrapped: string[] = [];
		await token.replaceSessionToken('T2', snapshot.captureAuthSnapshot(), true);
		const registration = token.registerNativeCredentialConsumer((t) => void bootstrapped.push(t));
		await registration.ready;
		expect(bootstrapped).toEqual(['T2']);
		await token.replaceSessionToken('T3', snapshot.captureAuthSnapshot(), true);
		expect(bootstrapped).toEqual(['T2', 'T3']);
		registration.dispose();
		await token.replaceSessionToken('T4', snapshot.captureAuthSnapshot(), true);
		expect(bootstrapped).toEqual(['T2', 'T3']);
	});
});

describe('account requests and their answers', () => {
	it('a request queued before a sign-out is refused as stale without being sent', async () => {
		const { token, allauth, snapshot } = await core();
		await token.loadSessionToken();
		const request = allauth.allauthPost('/auth/login', { email: 'a@b.example', password: 'x' });
		const signOut = token.clearSessionToken();
		await expect(request).rejects.toBeInstanceOf(snapshot.StaleAuthOperationError);
		await signOut;
		expect(sent).toHaveLength(0);
		expect(stored).toBeNull();
		expect(allauth.hasPendingAuthMutations()).toBe(false);
	});

	it('a desktop GET of the session answered 410 logged out revokes both paths, then removes the keyring item', async () => {
		const { token, allauth, snapshot } = await core();
		await token.loadSessionToken();
		const before = snapshot.captureAuthSnapshot();
		replies.push(loggedOut(410));
		await allauth.allauthGet('/auth/session');
		expect(hostCalls()).toEqual([
			'session_credentials_load',
			'recording_native_sync_clear',
			'audio_v3_delivery_clear',
			'session_credentials_store'
		]);
		expect(stored).toBeNull();
		expect(token.getSessionToken()).toBeNull();
		expect(snapshot.captureAuthSnapshot().generation).toBe(before.generation + 1);
	});

	it('a sign-in answer with a new token stores it and installs it; the same token again only installs where missing', async () => {
		const { token, allauth } = await core();
		hostAnswers['plugin:session-store|session_credentials_load'] = () => null;
		const installs: string[] = [];
		await token.registerNativeCredentialConsumer((t) => void installs.push(t)).ready;
		replies.push(signedIn('T2'));
		await allauth.allauthPost('/auth/login', { email: 'a@b.example', password: 'x' });
		expect(stored).toBe('T2');
		expect(installs).toEqual(['T2']);
		const storesBefore = hostCalls().filter((c) => c === 'session_credentials_store').length;
		token.registerNativeCredentialConsumer((t) => void installs.push(`late:${t}`));
		replies.push(signedIn('T2'));
		await allauth.allauthGet('/auth/session');
		await token.waitForCredentialQueue();
		expect(hostCalls().filter((c) => c === 'session_credentials_store').length).toBe(storesBefore);
		expect(installs).toEqual(['T2', 'late:T2']);
	});

	it('an answer not authenticated (a pending second factor) revokes the uploaders and keeps the token', async () => {
		const { token, allauth } = await core();
		await token.loadSessionToken();
		replies.push({
			status: 401,
			body: { status: 401, data: { flows: [{ id: 'mfa_authenticate', is_pending: true }] }, meta: { is_authenticated: false } }
		});
		await allauth.allauthGet('/auth/session');
		expect(hostCalls().slice(1)).toEqual(['recording_native_sync_clear', 'audio_v3_delivery_clear', 'session_credentials_store']);
		expect(stored).toBe('T1');
		expect(token.getSessionToken()).toBe('T1');
	});

	it.each([
		['200', { status: 200, body: signedIn().body }],
		[
			'401 with a pending flow',
			{ status: 401, body: { status: 401, data: { flows: [{ id: 'login', is_pending: true }] }, meta: { is_authenticated: false } } }
		],
		[
			'401 still carrying a user',
			{ status: 401, body: { status: 401, data: { user: { id: 1 }, flows: [] }, meta: { is_authenticated: false } } }
		],
		['a body that is not the envelope', { status: 401, body: { detail: 'nope' } }]
	])('a sign-out answered %s is refused and the token kept', async (_what, reply) => {
		const { token, allauth } = await core();
		await token.loadSessionToken();
		replies.push(reply as Reply);
		await expect(allauth.allauthDelete('/auth/session')).rejects.toThrow(`Logout was not confirmed by allauth (HTTP ${reply.status}).`);
		expect(token.getSessionToken()).toBe('T1');
		expect(stored).toBe('T1');
	});

	it.each([401, 410] as const)('a sign-out confirmed by %s removes the token', async (status) => {
		const { token, allauth } = await core();
		await token.loadSessionToken();
		replies.push(loggedOut(status));
		const response = await allauth.allauthDelete('/auth/session');
		expect(response.status).toBe(status);
		expect(stored).toBeNull();
		expect(token.getSessionToken()).toBeNull();
	});

	it('requests run one at a time, in order; a mutation is pending from the moment it is queued', async () => {
		const { token, allauth } = await core();
		await token.loadSessionToken();
		replies.push(signedIn(), signedIn(), signedIn());
		const a = allauth.allauthGet('/auth/session');
		const b = allauth.allauthPost('/auth/reauthenticate', { password: 'x' });
		expect(allauth.hasPendingAuthMutations()).toBe(true);
		const c = allauth.allauthGet('/config');
		await Promise.all([a, b, c]);
		expect(sent.map((s) => `${s.method} ${new URL(s.url).pathname}`)).toEqual([
			'GET /_allauth/app/v1/auth/session',
			'POST /_allauth/app/v1/auth/reauthenticate',
			'GET /_allauth/app/v1/config'
		]);
		expect(allauth.hasPendingAuthMutations()).toBe(false);
	});

	it('a keyring that cannot be read fails the request before it is sent', async () => {
		const { token, allauth } = await core();
		hostAnswers['plugin:session-store|session_credentials_load'] = () => {
			throw { code: 'storage_access_denied', message: 'denied' };
		};
		await expect(allauth.allauthPost('/auth/login', { email: 'a@b.example', password: 'x' })).rejects.toBeInstanceOf(
			token.SessionCredentialStorageError
		);
		expect(sent).toHaveLength(0);
	});
});

describe("the first page's reads", () => {
	const config = (): Reply => ({ status: 200, body: { status: 200, data: { socialaccount: { providers: [] } } } });
	const reads = () => sent.map((r) => r.url.replace('https://localhost:8443/_allauth/app/v1', ''));

	it('read the session and the configuration once: the page a first navigation redirects to reuses both', async () => {
		const { google } = await core();
		const { authStore } = await import('$lib/auth/store.svelte');
		const { startBootReads } = await import('$lib/auth/boot-reads');
		replies.push(loggedOut(401), config(), config());
		startBootReads();
		startBootReads();
		await authStore.checkSession(); // the start page, while the read runs
		await authStore.checkSession({ reuseSettled: true }); // the sign-in layout after the redirect
		expect(await google.findGoogleProvider()).toBeNull();
		expect(reads()).toEqual(['/auth/session', '/config']);
		await google.findGoogleProvider(); // later readers ask anew
		await authStore.checkSession({ reuseSettled: true }).catch(() => undefined);
		expect(reads()).toEqual(['/auth/session', '/config', '/config', '/auth/session']);
	});

	it('a settled read is not reused once another check has started or the credentials changed', async () => {
		await core();
		const { authStore } = await import('$lib/auth/store.svelte');
		replies.push(signedIn(), signedIn(), loggedOut(401));
		const settle = () => new Promise((r) => setTimeout(r)); // past the shared request's end
		await authStore.checkSession();
		await settle();
		await authStore.checkSession();
		await settle();
		await authStore.checkSession({ reuseSettled: true });
		expect(reads()).toEqual(['/auth/session', '/auth/session']);
		await authStore.logout().catch(() => undefined);
		await settle();
		await authStore.checkSession({ reuseSettled: true }).catch(() => undefined);
		expect(sent.filter((r) => r.method === 'GET').map((r) => r.url.endsWith('/auth/session'))).toEqual([true, true, true]);
	});
});

describe('browser flavour', () => {
	beforeEach(() => removeFakeHost(window));

	it('writes carry the CSRF header from the cookie; no token ever', async () => {
		document.cookie = 'csrftoken=abc123; path=/';
		const { allauth, token } = await core();
		replies.push(signedIn('IGNORED'));
		await allauth.allauthPost('/auth/login', { email: 'a@b.example', password: 'x' });
		expect(sent[0].url).toBe('/_allauth/browser/v1/auth/login');
		expect(sent[0].headers.get('X-CSRFToken')).toBe('abc123');
		expect(sent[0].headers.get('X-Session-Token')).toBeNull();
		expect(token.getSessionToken()).toBeNull();
		document.cookie = 'csrftoken=; max-age=0; path=/';
	});
});

describe('native Google sign-in', () => {
	const CLIENT = 'client-1';
	function googleHost(wait: () => unknown) {
		hostAnswers['plugin:google-oauth|google_oauth_start'] = () => null;
		hostAnswers['plugin:google-oauth|google_oauth_wait'] = wait;
		hostAnswers['plugin:google-oauth|google_oauth_cancel'] = () => null;
	}
	const cancels = () => hostCalls().filter((c) => c === 'plugin:google-oauth|google_oauth_cancel').length;

	it.each([
		['a valid token', { clientId: CLIENT, idToken: 'a'.repeat(16384) }, null],
		['16385 characters', { clientId: CLIENT, idToken: 'a'.repeat(16385) }, 'provider_invalid'],
		['white space', { clientId: CLIENT, idToken: 'abc def' }, 'provider_invalid'],
		['another client', { clientId: 'other', idToken: 'abc' }, 'provider_invalid'],
		['an empty token', { clientId: CLIENT, idToken: '' }, 'provider_invalid']
	])('an answer with %s', async (_what, answer, code) => {
		const { google } = await core();
		googleHost(() => answer);
		const outcome = await google.runNativeGoogleSignIn(CLIENT).catch((e) => e);
		if (code === null) expect(outcome.idToken).toHaveLength(16384);
		else expect(outcome.code).toBe(code);
		const start = window.__fakeHostCalls!.find((c) => c.cmd === 'plugin:google-oauth|google_oauth_start')!;
		expect(start.args).toMatchObject({ clientId: CLIENT, apiOrigin: 'https://localhost:8443', callbackPage: { title: 'Return to Nuvra' } });
		expect(start.args.attemptId).toMatch(/^[0-9a-f-]{36}$/);
		expect(cancels()).toBe(1);
	});

	it('an abort sends cancel once, and once more at the end, and gives "cancelled"', async () => {
		const { google } = await core();
		let release!: (v: unknown) => void;
		googleHost(() => new Promise((r) => (release = r)));
		const controller = new AbortController();
		const run = google.runNativeGoogleSignIn(CLIENT, controller.signal).catch((e) => e);
		await vi.waitFor(() => expect(release).toBeTypeOf('function'));
		controller.abort();
		controller.abort();
		release({ clientId: CLIENT, idToken: 'x' });
		expect((await run).code).toBe('cancelled');
		expect(cancels()).toBe(2);
	});

	it('a native code is kept; anything else is native_unavailable', async () => {
		const { google } = await core();
		googleHost(() => {
			throw 'timeout';
		});
		expect((await google.runNativeGoogleSignIn(CLIENT).catch((e) => e)).code).toBe('timeout');
		googleHost(() => {
			throw new Error('boom');
		});
		expect((await google.runNativeGoogleSignIn(CLIENT).catch((e) => e)).code).toBe('native_unavailable');
	});
});
