// The API client's status matrix: what each answer does (navigation, sign-out, upgrade,
// report) in the desktop shell and in a browser.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => undefined), afterNavigate: vi.fn(), beforeNavigate: vi.fn() }));
const reports = vi.hoisted(() => ({ messages: [] as any[], exceptions: [] as any[] }));
vi.mock('$lib/reporting', () => ({
	reportMessage: (message: string, context: unknown) => reports.messages.push({ message, ...(context as object) }),
	reportException: (error: unknown, context: unknown) => reports.exceptions.push({ error, ...(context as object) })
}));

let sent: Request[];
let reply: () => Response | Promise<Response>;
let stored: string | null;

async function setup() {
	vi.resetModules();
	const client = await import('$lib/api/client');
	const upgrade = await import('$lib/desktop/upgrade.svelte');
	const token = await import('$lib/credentials/session-token');
	const allauth = await import('$lib/auth/allauth');
	const navigation = { loads: [] as string[], gotos: [] as string[] };
	client.clientNavigation.load = (url) => void navigation.loads.push(url);
	client.clientNavigation.goto = (route) => void navigation.gotos.push(route);
	const upgrades: unknown[] = [];
	upgrade.desktopUpgradeStore.requestUpgradeRedirect = (details) => void upgrades.push(details);
	const api = client.createApiClient({
		baseUrl: 'https://api.test/',
		fetch: async (request: Request) => {
			sent.push(request);
			return reply();
		}
	});
	return { api, navigation, upgrades, token, allauth };
}

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
	new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } });

function desktop() {
	installFakeHost(window, (cmd: string, args: any) => {
		if (cmd.endsWith('session_credentials_load')) return stored;
		if (cmd.endsWith('session_credentials_store')) {
			stored = args.token ?? null;
			return null;
		}
		return null;
	});
}

beforeEach(() => {
	sent = [];
	stored = 'T1';
	reports.messages = [];
	reports.exceptions = [];
	reply = () => json(200, {});
	vi.spyOn(console, 'error').mockImplementation(() => undefined);
	window.history.replaceState(null, '', '/dashboard');
});
afterEach(() => {
	removeFakeHost(window);
	vi.restoreAllMocks();
});

type Row = [string, number, unknown, { load?: string; goto?: string; upgrade?: boolean; level?: 'error' | 'warning'; signedOut?: boolean }];
const MATRIX: Row[] = [
	[
		'426 with details',
		426,
		{ current_version: '0.5.2', min_supported_version: '0.6.0', download_page_url: 'https://x/', request_id: 'r1' },
		{ upgrade: true }
	],
	['426 not JSON', 426, 'Upgrade Required', { upgrade: true }],
	['401', 401, { code: 'not_authenticated' }, { load: '/auth/login?reason=session-expired', signedOut: true }],
	['403 market_unavailable', 403, { code: 'market_unavailable' }, { goto: '/settings/practice-context?reason=market-unavailable' }],
	['403 profile_setup_required', 403, { code: 'profile_setup_required' }, { goto: '/profile-setup' }],
	['403 legal_acceptance_required', 403, { code: 'legal_acceptance_required' }, { goto: '/legal-review' }],
	['403 mfa_setup_required', 403, { code: 'mfa_setup_required' }, { goto: '/auth/mfa-setup' }],
	['403 another code', 403, { code: 'permission_denied' }, { level: 'warning' }],
	['403 not JSON', 403, '<html>Forbidden</html>', { level: 'warning' }],
	['404', 404, { code: 'not_found' }, { level: 'warning' }],
	['409', 409, { code: 'conflict' }, { level: 'warning' }],
	['500', 500, { code: 'server_error' }, { level: 'error' }],
	['503 HTML', 503, '<html>down</html>', { level: 'error' }]
];

describe.each(['desktop', 'browser'] as const)('status matrix (%s)', (host) => {
	it.each(MATRIX)('%s', async (_what, status, body, expected) => {
		if (host === 'desktop') desktop();
		const { api, navigation, upgrades, token } = await setup();
		reply = () =>
			typeof body === 'string'
				? new Response(body, { status, headers: { 'content-type': 'text/html' } })
				: json(status, body, { 'X-Request-Id': 'req-9' });
		const result = await api.GET('/api/accounts/me/');
		expect(result.response.status).toBe(status);
		expect(result.data).toBeUndefined();
		expect(result.error).toEqual(body);
		expect(upgrades.length).toBe(expected.upgrade ? 1 : 0);
		expect(navigation.loads).toEqual(expected.load ? [expected.load] : []);
		expect(navigation.gotos).toEqual(expected.goto ? [expected.goto] : []);
		if (expected.level) {
			expect(reports.messages).toHaveLength(1);
			expect(reports.messages[0]).toMatchObject({ message: `API ${status} /api/accounts/me/`, level: expected.level });
			expect(reports.messages[0].tags.request_id).toBe(typeof body === 'string' ? 'unknown' : 'req-9');
		} else {
			expect(reports.messages).toEqual([]);
		}
		if (host === 'desktop') expect(stored).toBe(expected.signedOut ? null : 'T1');
		if (host === 'desktop' && expected.signedOut) expect(token.getSessionToken()).toBeNull();
	});
});

describe('requests', () => {
	it('desktop: version and token headers, no cookies, no redirect for a token', async () => {
		desktop();
		const { api } = await setup();
		await api.POST('/api/accounts/session-activity/');
		expect(sent[0].url).toBe('https://api.test/api/accounts/session-activity/');
		expect(sent[0].headers.get('X-Session-Token')).toBe('T1');
		expect(sent[0].headers.get('X-Desktop-Version')).toMatch(/^\d+\.\d+\.\d+$/);
		expect(sent[0].headers.get('X-CSRFToken')).toBeNull();
		expect(sent[0].credentials).toBe('omit');
		expect(sent[0].redirect).toBe('error');
	});

	it('desktop without a stored token: the version header and no token header', async () => {
		stored = null;
		desktop();
		const { api } = await setup();
		await api.GET('/api/accounts/access/');
		expect(sent[0].headers.get('X-Desktop-Version')).not.toBeNull();
		expect(sent[0].headers.has('X-Session-Token')).toBe(false);
		expect(sent[0].credentials).toBe('omit');
	});

	it('browser: GET without CSRF, PATCH with the cookie value or an empty one', async () => {
		const { api } = await setup();
		await api.GET('/api/accounts/me/');
		expect(sent[0].headers.has('X-CSRFToken')).toBe(false);
		await api.PATCH('/api/accounts/me/', { body: { language: 'fr' } });
		expect(sent[1].headers.get('X-CSRFToken')).toBe('');
		document.cookie = 'csrftoken=c-1; path=/';
		await api.PATCH('/api/accounts/me/', { body: { language: 'fr' } });
		expect(sent[2].headers.get('X-CSRFToken')).toBe('c-1');
		expect(sent[2].headers.get('Content-Type')).toBe('application/json');
		document.cookie = 'csrftoken=; max-age=0; path=/';
	});

	it('a 204 gives no data; a network failure is logged, reported with a local id and rethrown', async () => {
		const { api } = await setup();
		reply = () => new Response(null, { status: 204 });
		expect((await api.POST('/api/accounts/session-activity/')).data).toBeUndefined();
		reply = () => Promise.reject(new TypeError('Failed to fetch'));
		await expect(api.GET('/api/accounts/me/')).rejects.toThrow('Failed to fetch');
		expect(reports.exceptions).toHaveLength(1);
		expect(reports.exceptions[0].tags.request_id).toMatch(/^local-[0-9a-f-]{36}$/);
		expect(reports.exceptions[0].extra).toEqual({ method: 'GET', path: '/api/accounts/me/' });
	});

	it('a credential change while a desktop request waits fails it as stale, unsent and unreported', async () => {
		desktop();
		const { api, token } = await setup();
		const call = api.GET('/api/accounts/me/');
		void token.clearSessionToken();
		await expect(call).rejects.toThrow('The authentication context changed while the operation was pending.');
		expect(sent).toHaveLength(0);
		expect(reports.messages).toEqual([]);
		expect(reports.exceptions).toEqual([]);
	});

	it('a desktop 401 while an account change is pending neither signs out nor navigates', async () => {
		desktop();
		const { api, navigation, allauth } = await setup();
		let release!: () => void;
		vi.stubGlobal('fetch', () => new Promise<Response>((r) => (release = () => r(json(200, { status: 200, meta: {} })))));
		await api.GET('/api/accounts/me/'); // loads the token first
		reply = () => json(401, { code: 'not_authenticated' });
		const change = allauth.allauthPost('/auth/reauthenticate', { password: 'x' });
		await vi.waitFor(() => expect(release).toBeTypeOf('function'));
		await api.GET('/api/accounts/me/');
		expect(navigation.loads).toEqual([]);
		expect(stored).toBe('T1');
		release();
		await change;
		vi.unstubAllGlobals();
	});

	it('a 401 on an internal workspace page keeps the workspace to return to', async () => {
		const { api, navigation } = await setup();
		window.history.replaceState(null, '', '/internal/usage');
		reply = () => json(401, {});
		await api.GET('/api/accounts/me/');
		expect(navigation.loads).toEqual(['/auth/login?reason=session-expired&returnTo=usage']);
	});
});

describe('apiErrorHelpers', async () => {
	const { apiErrorHelpers } = await import('$lib/api/errors');
	it('groups field messages and tests codes, missing bodies included', () => {
		const errors = apiErrorHelpers.fieldErrors({
			code: 'validation_error',
			errors: [
				{ field: 'name', message: 'Too long.' },
				{ field: 'name', message: 'Bad.' },
				{ field: 'age', message: 'No.' }
			]
		});
		expect(apiErrorHelpers.joinFieldErrors(errors, 'name')).toBe('Too long. Bad.');
		expect(apiErrorHelpers.joinFieldErrors(errors, 'other')).toBe('');
		expect(apiErrorHelpers.fieldErrors(undefined).size).toBe(0);
		expect(apiErrorHelpers.isValidationError({ code: 'validation_error' })).toBe(true);
		expect(apiErrorHelpers.isConflictError({ code: 'conflict' })).toBe(true);
		expect(apiErrorHelpers.isSessionActiveRecordingError({ code: 'session_validation_active_recording' })).toBe(true);
		expect(apiErrorHelpers.isSessionMissingPatientError(undefined)).toBe(false);
	});
});
