import { describe, expect, it } from 'vitest';
import { helpCentreUrl, type HelpCentreBase } from '$lib/components/shell/help-centre';
import { isActiveRoute, navEntries } from '$lib/components/shell/navigation';
import { noticeBadgeText, unlistedNoticeCount } from '$lib/components/shell/notices';
import { userDisplayName, userInitials } from '$lib/components/shell/user-identity';
import { definedAlerts, noticeDefinition } from '$lib/workspace/notices/definitions';
import { subjectTerms } from '$lib/workspace/patients/vocabulary';

describe('helpCentreUrl', () => {
	const desktop = (base: string, webDomain = 'nuvra.example'): HelpCentreBase => ({ desktop: true, base, webDomain });
	const browser = (base: string): HelpCentreBase => ({ desktop: false, base, webDomain: 'nuvra.example' });
	const cases: Array<[name: string, locale: string, where: HelpCentreBase, expected: string | Error]> = [
		['browser, French, page origin', 'fr', browser('http://127.0.0.1:4000'), 'http://127.0.0.1:4000/fr/aide/'],
		['browser, English', 'en', browser('https://app.nuvra.example'), 'https://app.nuvra.example/en/help/'],
		['desktop, API origin', 'en', desktop('https://nuvra.example'), 'https://nuvra.example/en/help/'],
		['desktop, the path replaces the base path', 'fr', desktop('https://api.nuvra.example/v1/x'), 'https://api.nuvra.example/fr/aide/'],
		['desktop, a subdomain', 'en', desktop('https://api.nuvra.example'), 'https://api.nuvra.example/en/help/'],
		['desktop, a domain with its port', 'en', desktop('https://localhost:8443', 'localhost:8443'), 'https://localhost:8443/en/help/'],
		[
			'desktop, another port of that host',
			'en',
			desktop('https://localhost:9000', 'localhost:8443'),
			new Error('The public help origin must be an HTTPS Nuvra host.')
		],
		['desktop, plain http', 'en', desktop('http://nuvra.example'), new Error('The public help origin must be an HTTPS Nuvra host.')],
		['desktop, a foreign host', 'en', desktop('https://evil.example'), new Error('The public help origin must be an HTTPS Nuvra host.')],
		[
			'desktop, a host that only ends like ours',
			'en',
			desktop('https://evilnuvra.example'),
			new Error('The public help origin must be an HTTPS Nuvra host.')
		],
		['no base', 'en', desktop(''), new Error('The public help origin is not configured.')],
		['another language gets the English page', 'de', browser('https://nuvra.example'), 'https://nuvra.example/en/help/']
	];
	for (const [name, locale, where, expected] of cases)
		it(name, () => {
			if (expected instanceof Error) expect(() => helpCentreUrl(locale, where)).toThrow(expected.message);
			else expect(helpCentreUrl(locale, where)).toBe(expected);
		});
});

describe('user menu identity', () => {
	const cases: Array<
		[name: string, profile: { first_name?: string; last_name?: string } | null, email: string | null, initials: string, display: string]
	> = [
		['both names', { first_name: 'ada', last_name: 'lovelace' }, 'a@x.example', 'AL', 'ada lovelace'],
		['first name only', { first_name: 'ada', last_name: '' }, 'a@x.example', 'A', 'ada'],
		['last name only', { first_name: '', last_name: 'lovelace' }, 'ada@x.example', 'L', 'ada@x.example'],
		['no names', { first_name: '', last_name: '' }, 'zoe@x.example', 'Z', 'zoe@x.example'],
		['no record', null, 'zoe@x.example', 'Z', 'zoe@x.example'],
		['nothing at all', null, null, '?', ''],
		['a first letter outside the basic plane stays whole', { first_name: '𝒜da', last_name: 'Émile' }, null, '𝒜É', '𝒜da Émile']
	];
	for (const [name, profile, email, initials, display] of cases)
		it(name, () => {
			expect(userInitials(profile, email)).toBe(initials);
			expect(userDisplayName(profile, email)).toBe(display);
		});
});

describe('navigation', () => {
	const cases: Array<[path: string, active: string | null]> = [
		['/dashboard', '/dashboard'],
		['/patients', '/patients'],
		['/patients/abc', '/patients'],
		['/sessions', '/sessions'],
		['/sessions/12', '/sessions'],
		['/sessions-v3/0f8e', '/sessions'],
		['/settings/appearance', '/settings'],
		['/download', null],
		['/notices', null],
		['/legal-review', null],
		['/microphone-check', null]
	];
	for (const [path, active] of cases)
		it(`${path} activates ${active ?? 'nothing'}`, () => {
			const entries = navEntries(null).filter((e) => isActiveRoute(path, e.route));
			expect(entries.map((e) => e.route)).toEqual(active ? [active] : []);
		});

	it('the second entry names the practice’s people', () => {
		expect(navEntries({ subject: 'client' })[1].label).toBe('Clients');
		expect(navEntries({ subject: 'patient' })[1].label).toBe('Patients');
		expect(navEntries(null)[1].label).toBe('Patients');
		expect(navEntries({ subject: 'toString' })[1].label).toBe('Patients');
		expect(subjectTerms({ subject: 'client' }, 'subject')).toEqual({ singular: 'Client', plural: 'Clients' });
	});
});

describe('notices', () => {
	const badges: Array<[count: number, text: string | null]> = [
		[0, null],
		[-1, null],
		[Number.NaN, null],
		[1, '1'],
		[99, '99'],
		[100, '99+'],
		[150, '99+']
	];
	for (const [count, text] of badges) it(`badge for ${count}`, () => expect(noticeBadgeText(count)).toBe(text));

	it.each([
		// total counted, rows listed, said as more
		[2, 1, 1],
		[2, 2, 0],
		[1, 0, 1],
		[0, 0, 0],
		[1, 3, 0],
		[Number.NaN, 0, 0]
	])('with %d counted and %d listed, the panel says %d more', (total, listed, more) => {
		expect(unlistedNoticeCount({ alerts: [], notifications: [], total_active_count: total }, listed)).toBe(more);
	});

	it('only alerts with a definition are shown, in the order given', () => {
		const alerts = [
			{ id: 1, alert_type: 'unknown_kind' },
			{ id: 2, alert_type: 'mfa_setup_recommended' },
			{ id: 3, alert_type: 'constructor' }
		];
		const shown = definedAlerts(alerts);
		expect(shown.map((s) => s.alert.id)).toEqual([2]);
		expect(shown[0].definition).toEqual({
			title: 'Strengthen your account security',
			description: 'Two-factor authentication is optional. It adds protection to your account.',
			action: 'Enable two-factor authentication',
			href: '/auth/mfa-setup',
			variant: 'info'
		});
		expect(noticeDefinition('__proto__')).toBeNull();
	});
});

describe('referral invitation waiting to be presented', async () => {
	const { referralInvitationStorage, INVITATION_KEY, INVITATION_PRESENTED_KEY } = await import(
		'$lib/workspace/referrals/invitation-storage'
	);
	const code = '0F8FAD5B-D9CB-469F-A165-70867728950E';
	const cases: Array<[name: string, stored: string | null, presented: string | null, expected: boolean]> = [
		['none stored', null, null, false],
		['a code, never presented', code, null, true],
		['a code already presented', code, code, false],
		['another code was presented', code, '7c9e6679-7425-40de-944b-e07fc1f90ae7', true],
		['not a code', 'abc', null, false]
	];
	for (const [name, stored, presented, expected] of cases)
		it(name, () => {
			sessionStorage.clear();
			if (stored !== null) sessionStorage.setItem(INVITATION_KEY, stored);
			if (presented !== null) sessionStorage.setItem(INVITATION_PRESENTED_KEY, presented);
			expect(referralInvitationStorage.hasUnpresentedInvitation()).toBe(expected);
		});
});
