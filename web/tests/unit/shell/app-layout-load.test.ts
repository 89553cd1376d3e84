import { describe, expect, it } from 'vitest';
import { loadAppLayout, type AppLayoutDeps } from '$lib/components/shell/app-layout-load';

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
