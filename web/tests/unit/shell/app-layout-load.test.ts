import { describe, expect, it } from 'vitest';
import { KeptShellReads, loadAppLayout, type AppLayoutDeps } from '$lib/components/shell/app-layout-load';

class Redirect {
	constructor(
		readonly status: number,
		readonly location: string
	) {}
}
class Stale extends Error {}

interface Script {
	authenticated?: boolean;
	accountKind?: string;
	accessFails?: Error;
	me?: { data?: Record<string, unknown>; error?: unknown } | Error;
	invitation?: boolean;
	notices?: { data?: unknown; error?: unknown } | Error;
	legal?: { data?: unknown; error?: unknown } | Error;
	/** Credentials change after this step's request: 'session' | 'access' | 'me' | 'refresh'. */
	staleAfter?: string;
}

function fakeDeps(script: Script) {
	const calls: string[] = [];
	let current = true;
	const answer = <T>(value: T | Error | undefined, fallback: T): Promise<T> =>
		value instanceof Error ? Promise.reject(value) : Promise.resolve(value ?? fallback);
	const step = (name: string) => {
		calls.push(name);
		if (script.staleAfter === name) current = false;
	};
	const deps: AppLayoutDeps<{ email: string }> = {
		checkSession: async () => {
			step('session');
			return {
				assertCurrent: () => {
					if (!current) throw new Stale('stale');
				}
			};
		},
		isAuthenticated: () => script.authenticated ?? true,
		currentUser: () => ({ email: 'demo@nuvra.example' }),
		fetchAccountAccess: async () => {
			step('access');
			if (script.accessFails) throw script.accessFails;
			return { account_kind: script.accountKind ?? 'practitioner' };
		},
		administrationBrowserRoute: (key) => `/auth/browser?returnTo=${key}`,
		fetchAccountRecord: () => {
			step('me');
			return answer(script.me, {
				data: {
					language: 'en',
					first_name: 'Ada',
					last_name: 'Lovelace',
					profession: { name: 'Psychologist', vocabulary: { subject: 'client' } }
				}
			});
		},
		hasUnpresentedInvitation: () => script.invitation ?? false,
		hydrateDictationPreferences: () => void calls.push('hydrate'),
		syncLanguage: (language) => void calls.push(`language:${language}`),
		fetchNotices: () => {
			step('notices');
			return answer(script.notices, {
				data: { alerts: [{ id: 'a', alert_type: 'mfa_setup_recommended' }], notifications: [], total_active_count: 3 }
			});
		},
		fetchLegalStatus: () => {
			step('legal');
			if (script.staleAfter === 'refresh') current = false;
			return answer(script.legal, { data: { has_pending_acceptances: false } });
		},
		redirect: (status, location) => {
			throw new Redirect(status, location);
		}
	};
	return { deps, calls };
}

async function run(path: string, script: Script) {
	const { deps, calls } = fakeDeps(script);
	const depended: string[] = [];
	let outcome: unknown;
	try {
		outcome = await loadAppLayout(new URL(`https://app.example${path}`), (key) => void depended.push(key), deps);
	} catch (error) {
		outcome = error;
	}
	return { outcome, calls, depended };
}

describe('the (app) load', () => {
	it('signed in: all seven steps, in order, with the record’s data', async () => {
		const { outcome, calls, depended } = await run('/patients', {});
		expect(depended).toEqual(['app:notices']);
		expect(calls).toEqual(['session', 'access', 'me', 'hydrate', 'language:en', 'notices', 'legal']);
		expect(outcome).toEqual({
			user: { email: 'demo@nuvra.example' },
			userProfile: { first_name: 'Ada', last_name: 'Lovelace' },
			profession: { name: 'Psychologist', vocabulary: { subject: 'client' } },
			notices: { alerts: [{ id: 'a', alert_type: 'mfa_setup_recommended' }], notifications: [], total_active_count: 3 },
			legalStatus: { has_pending_acceptances: false }
		});
	});

	const redirects: Array<[name: string, path: string, script: Script, location: string, calls: string[]]> = [
		['signed out', '/patients', { authenticated: false }, '/auth/login', ['session']],
		['an operator account', '/dashboard', { accountKind: 'operator' }, '/auth/browser?returnTo=internal', ['session', 'access']],
		['a waiting invitation on the dashboard', '/dashboard', { invitation: true }, '/settings/referrals', ['session', 'access', 'me']]
	];
	for (const [name, path, script, location, calls] of redirects)
		it(`redirects: ${name}`, async () => {
			const result = await run(path, script);
			expect(result.outcome).toEqual(new Redirect(302, location));
			expect(result.calls).toEqual(calls);
		});

	it('a waiting invitation elsewhere, or without a record, does not redirect', async () => {
		expect((await run('/patients', { invitation: true })).outcome).not.toBeInstanceOf(Redirect);
		expect((await run('/dashboard/x', { invitation: true })).outcome).not.toBeInstanceOf(Redirect);
		expect((await run('/dashboard', { invitation: true, me: { error: { status: 500 } } })).outcome).not.toBeInstanceOf(Redirect);
	});

	it('a refused account record leaves profile and profession null and skips its use', async () => {
		const { outcome, calls } = await run('/patients', { me: { error: { message: 'nope' } } });
		expect(calls).toEqual(['session', 'access', 'me', 'notices', 'legal']);
		expect(outcome).toMatchObject({ userProfile: null, profession: null });
	});

	it('a record without names gives empty names, without language no sync, without profession null', async () => {
		const { outcome, calls } = await run('/patients', { me: { data: { language: '' } } });
		expect(calls).not.toContain('language:');
		expect(outcome).toMatchObject({ userProfile: { first_name: '', last_name: '' }, profession: null });
	});

	it('notices failing and legal status throwing still give the shell its defaults', async () => {
		const { outcome } = await run('/patients', { notices: { error: { status: 500 } }, legal: new TypeError('connection reset') });
		expect(outcome).toMatchObject({ notices: { alerts: [], notifications: [], total_active_count: 0 }, legalStatus: null });
	});

	it('a malformed notices answer counts as none', async () => {
		const { outcome } = await run('/patients', { notices: { data: { alerts: 'x', total_active_count: '9' } } });
		expect(outcome).toMatchObject({ notices: { alerts: [], notifications: [], total_active_count: 0 } });
	});

	const failures: Array<[name: string, script: Script, error: unknown]> = [
		['account access without data', { accessFails: new Error('Account access unavailable') }, new Error('Account access unavailable')],
		['an account record request that throws', { me: new TypeError('Failed to fetch') }, new TypeError('Failed to fetch')],
		['credentials changed during the session check', { staleAfter: 'session' }, new Stale('stale')],
		['credentials changed during account access', { staleAfter: 'access' }, new Stale('stale')],
		['credentials changed during the account record', { staleAfter: 'me' }, new Stale('stale')],
		['credentials changed during the refresh', { staleAfter: 'refresh' }, new Stale('stale')]
	];
	for (const [name, script, error] of failures)
		it(`fails: ${name}`, async () => {
			expect((await run('/patients', script)).outcome).toEqual(error);
		});

	it('an operator check runs before the account record is read', async () => {
		const { calls } = await run('/patients', { accountKind: 'operator' });
		expect(calls).not.toContain('me');
	});
});

describe('the (app) load across moves between pages', () => {
	const READS = ['session', 'access', 'me', 'hydrate', 'language:en', 'notices', 'legal'];
	// Each visit: the page (with its query) and the sign-in it happens under; whether the
	// shell's reads are made (else they are taken from the sign-in's earlier ones).
	const journeys: Array<[name: string, visits: Array<[page: string, signIn: number, reads: boolean]>]> = [
		[
			'one sign-in, several pages: read once',
			[
				['/dashboard', 1, true],
				['/patients', 1, false],
				['/patients?q=ada', 1, false],
				['/patients/p1', 1, false]
			]
		],
		[
			'the same page again is an invalidation: read again',
			[
				['/patients', 1, true],
				['/patients', 1, true],
				['/patients/p1', 1, false],
				['/patients/p1', 1, true]
			]
		],
		[
			'another account, a sign-out and in, an account mutation: read again',
			[
				['/patients', 1, true],
				['/patients/p1', 2, true],
				['/dashboard', 2, false],
				['/patients', 3, true],
				['/patients/p1', 4, true]
			]
		]
	];
	for (const [name, visits] of journeys)
		it(name, async () => {
			let signIn = 0;
			const kept = new KeptShellReads(() => signIn);
			const { deps, calls } = fakeDeps({});
			for (const [page, under, reads] of visits) {
				signIn = under;
				calls.length = 0;
				await loadAppLayout(new URL(`https://app.example${page}`), () => undefined, { ...deps, kept });
				expect(calls, `${page} under sign-in ${under}`).toEqual(reads ? READS : []);
			}
		});

	it('another account gets its own record, notices and user, never the earlier one’s', async () => {
		let signIn = 1;
		let user = { email: 'ada@nuvra.example' };
		let first = 'Ada';
		const kept = new KeptShellReads(() => signIn);
		const { deps } = fakeDeps({});
		const withAccount: AppLayoutDeps<{ email: string }> = {
			...deps,
			kept,
			currentUser: () => user,
			fetchAccountRecord: async () => ({ data: { first_name: first, last_name: 'L' } }),
			fetchNotices: async () => ({ data: { alerts: [], notifications: [], total_active_count: first === 'Ada' ? 3 : 0 } })
		};
		const load = (page: string) => loadAppLayout(new URL(`https://app.example${page}`), () => undefined, withAccount);
		expect(await load('/patients')).toMatchObject({ user, userProfile: { first_name: 'Ada' }, notices: { total_active_count: 3 } });
		signIn = 2;
		user = { email: 'grace@nuvra.example' };
		first = 'Grace';
		expect(await load('/patients/p1')).toMatchObject({
			user: { email: 'grace@nuvra.example' },
			userProfile: { first_name: 'Grace' },
			notices: { total_active_count: 0 }
		});
	});

	it('a refused page is not kept: the next page reads again', async () => {
		const kept = new KeptShellReads(() => 1);
		const { deps, calls } = fakeDeps({ accountKind: 'operator' });
		for (const page of ['/patients', '/dashboard']) {
			calls.length = 0;
			await expect(loadAppLayout(new URL(`https://app.example${page}`), () => undefined, { ...deps, kept })).rejects.toBeInstanceOf(
				Redirect
			);
			expect(calls).toEqual(['session', 'access']);
		}
	});

	it('a waiting invitation still leads from the dashboard when the reads are kept', async () => {
		let invitation = false;
		const kept = new KeptShellReads(() => 1);
		const { deps } = fakeDeps({});
		const load = (page: string) =>
			loadAppLayout(new URL(`https://app.example${page}`), () => undefined, { ...deps, kept, hasUnpresentedInvitation: () => invitation });
		await load('/patients');
		invitation = true;
		await expect(load('/dashboard')).rejects.toEqual(new Redirect(302, '/settings/referrals'));
	});
});
