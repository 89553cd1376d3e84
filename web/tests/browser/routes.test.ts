// @vitest-environment node
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, openPage } from './harness';
import { openAccount, useServiceSite } from './service';
import { nodeModuleOf } from './build-nodes';

// URL, route id, layouts outermost first, English title of the page.
const ROUTES: Array<[string, string, string[]]> = [
	['/dashboard', '/(app)/dashboard', ['root', 'app']],
	['/download', '/(app)/download', ['root', 'app']],
	['/legal-review', '/(app)/legal-review', ['root', 'app']],
	['/microphone-check', '/(app)/microphone-check', ['root', 'app']],
	['/notices', '/(app)/notices', ['root', 'app']],
	['/patients', '/(app)/patients', ['root', 'app']],
	['/patients/p-1', '/(app)/patients/[id]', ['root', 'app']],
	['/sessions', '/(app)/sessions', ['root', 'app']],
	['/sessions/123', '/(app)/sessions/[id]', ['root', 'app']],
	['/sessions-v3/123', '/(app)/sessions-v3/[uuid]', ['root', 'app']],
	['/settings', '/(app)/settings', ['root', 'app', 'settings']],
	['/settings/appearance', '/(app)/settings/appearance', ['root', 'app', 'settings']],
	['/settings/dictation', '/(app)/settings/dictation', ['root', 'app', 'settings']],
	['/settings/legal-documents', '/(app)/settings/legal-documents', ['root', 'app', 'settings']],
	['/settings/practice-context', '/(app)/settings/practice-context', ['root', 'app', 'settings']],
	['/settings/practice-profile', '/(app)/settings/practice-profile', ['root', 'app', 'settings']],
	['/settings/referrals', '/(app)/settings/referrals', ['root', 'app', 'settings']],
	['/settings/security', '/(app)/settings/security', ['root', 'app', 'settings']],
	['/internal/security', '/(internal)/internal/security', ['root', 'internal']],
	['/auth/browser', '/auth/browser', ['root', 'auth']],
	['/auth/forgot-password', '/auth/forgot-password', ['root', 'auth']],
	['/auth/login', '/auth/login', ['root', 'auth']],
	['/auth/mfa', '/auth/mfa', ['root', 'auth']],
	['/auth/mfa-setup', '/auth/mfa-setup', ['root', 'auth']],
	['/auth/provider/callback', '/auth/provider/callback', ['root', 'auth']],
	['/auth/provider/signup', '/auth/provider/signup', ['root', 'auth']],
	['/auth/register', '/auth/register', ['root', 'auth']],
	['/auth/verify-email', '/auth/verify-email', ['root', 'auth']],
	['/desktop-upgrade', '/desktop-upgrade', ['root']],
	['/profile-setup', '/profile-setup', ['root', 'profile-setup']],
	['/r/abc', '/r/[code]', ['root']]
];

// Pages whose heading is not their title (built screens, not placeholders).
const TITLES: Record<string, string> = {
	'/auth/login': 'Sign in',
	'/auth/register': 'Create an account',
	'/auth/verify-email': 'Verify your e-mail address',
	'/settings/security': 'Security',
	'/auth/provider/callback': 'Signing in…',
	'/auth/provider/signup': 'Create your account',
	'/auth/browser': 'Continue in your browser',
	'/settings/dictation': 'Dictation'
};

// Pages that send this visitor elsewhere before showing: where they lead, by mode. null: to
// the service's administration page, which the hand-off opens only on the deployment's web
// domain (the test's service runs on another port), so where it leads is not walked here.
type Elsewhere = Record<string, Partial<Record<'browser' | 'desktop', string | null>>>;
const SIGNED_OUT_ELSEWHERE: Elsewhere = {
	'/auth/mfa-setup': { browser: '/auth/login', desktop: '/auth/login' },
	// In a browser the administration workspaces are the service's own pages.
	'/auth/browser': { browser: null }
};
// A clinician is handed to the administration workspace for the internal pages.
const SIGNED_IN_ELSEWHERE: Elsewhere = {
	'/internal/security': { browser: null, desktop: '/auth/browser?returnTo=security' }
};
// Pages whose document title is not "<heading> — Nuvra".
const DOCUMENT_TITLES: Record<string, string> = {
	'/dashboard': 'Dashboard · Nuvra',
	// The settings layout names the section, then the area.
	'/settings': 'Your practice · Settings · Nuvra',
	'/settings/appearance': 'Appearance and language · Settings · Nuvra',
	'/settings/dictation': 'Voice dictation · Settings · Nuvra',
	'/settings/legal-documents': 'Legal documents · Settings · Nuvra',
	'/settings/practice-context': 'Your practice · Settings · Nuvra',
	'/settings/practice-profile': 'Your practice · Settings · Nuvra',
	'/settings/referrals': 'Referrals · Settings · Nuvra',
	'/settings/security': 'Security · Settings · Nuvra',
	'/r/abc': 'A colleague has invited you to Nuvra · Nuvra'
};
const stays = (routes: typeof ROUTES, elsewhere: Elsewhere, mode: 'browser' | 'desktop') =>
	routes.filter(([url]) => !(elsewhere[url] && mode in elsewhere[url]));

// The account pages send a signed-in user on; every other page wants one.
const SIGNED_IN = ROUTES.filter(([url]) => !url.startsWith('/auth/'));
const SIGNED_OUT = ROUTES.filter(([url]) => url.startsWith('/auth/'));

describe.skipIf(!canRun)('route table in Chromium', () => {
	const env = useServiceSite();

	// What the console says of the security policy (the desktop mode's pages carry the host's).
	function policyViolations(page: Page): string[] {
		const violations: string[] = [];
		page.on('console', (msg) => {
			if (/Content Security Policy|Refused to/.test(msg.text())) violations.push(msg.text());
		});
		return violations;
	}

	// A patient record needs a patient of the account: the first of its practice stands in for p-1.
	async function realUrl(url: string): Promise<string> {
		// The session page needs a session the service holds: the seeded practice's first.
		if (url === '/sessions-v3/123') return '/sessions-v3/5e551000-0000-4000-8000-000000000001';
		if (url === '/sessions/123') return '/sessions/5e551000-0000-4000-8000-000000000001';
		if (url !== '/patients/p-1') return url;
		const { patients } = await env.service.control('GET', 'clinical/practice');
		return `/patients/${patients[0].uuid}`;
	}

	async function walk(page: Page, origin: string, routes: typeof ROUTES) {
		for (const [i, [listed, id, layouts]] of routes.entries()) {
			const url = await realUrl(listed);
			// Half of the walk as fresh loads, half as client-side navigations.
			if (i % 2 === 0) await page.goto(`${origin}${url}`);
			else
				await page.evaluate((href) => {
					const a = document.createElement('a');
					a.href = href;
					document.body.appendChild(a);
					a.click();
					a.remove();
				}, url);
			const section = page.locator(`[data-page="${id}"]`);
			await section.waitFor({ timeout: 10000 });
			const chain = await section.evaluate((el) => {
				const names: string[] = [];
				for (let n: Element | null = el; n; n = n.parentElement)
					if (n instanceof HTMLElement && n.dataset.layout) names.unshift(n.dataset.layout);
				return names;
			});
			expect(chain, url).toEqual(layouts);
			const heading = TITLES[url] ?? (await section.locator('h1').textContent());
			expect(await page.title(), url).toBe(DOCUMENT_TITLES[url] ?? `${heading} — Nuvra`);
		}
	}

	async function leads(page: Page, origin: string, elsewhere: Elsewhere, mode: 'browser' | 'desktop') {
		for (const [url, targets] of Object.entries(elsewhere)) {
			const target = targets[mode];
			if (!target) continue;
			await page.goto(`${origin}${url}`);
			await page.waitForURL(`${origin}${target}`);
		}
	}

	for (const mode of ['browser', 'desktop'] as const) {
		it(`signed in, / leads to the dashboard and every page renders in its layouts (${mode})`, async () => {
			const { context, page, origin, calls } = await openAccount(env, mode);
			const violations = policyViolations(page);
			await page.goto(`${origin}/`);
			await page.waitForURL(`${origin}/dashboard`);
			await page.waitForSelector('[data-page="/(app)/dashboard"]');
			await walk(page, origin, stays(SIGNED_IN, SIGNED_IN_ELSEWHERE, mode));
			await leads(page, origin, SIGNED_IN_ELSEWHERE, mode);
			expect(violations).toEqual([]);
			if (mode === 'desktop') {
				// The client mounted, so the watchdog was disarmed.
				expect(await page.evaluate(() => typeof window.__nuvraMarkBootReady)).toBe('function');
			} else {
				expect(await page.evaluate(() => typeof window.__nuvraMarkBootReady)).toBe('undefined');
				expect(calls).toEqual([]);
			}
			await context.close();
		}, 90000);

		it(`signed out, / and the signed-in pages lead to sign-in, and the account pages render in their layouts (${mode})`, async () => {
			const { context, page, origin, calls } = await openAccount(env, mode, { signedIn: false });
			const violations = policyViolations(page);
			for (const url of ['/', '/patients/p-1', '/settings/security']) {
				await page.goto(`${origin}${url}`);
				await page.waitForURL(`${origin}/auth/login`);
				await page.waitForSelector('[data-page="/auth/login"]');
			}
			await walk(page, origin, stays(SIGNED_OUT, SIGNED_OUT_ELSEWHERE, mode));
			await leads(page, origin, SIGNED_OUT_ELSEWHERE, mode);
			expect(violations).toEqual([]);
			if (mode === 'browser') expect(calls).toEqual([]);
			else expect(calls.map((c) => c.cmd)).toContain('plugin:session-store|session_credentials_load');
			await context.close();
		}, 90000);
	}

	const notFound = ['/no-such-page', '/patients/a/b', '/settings/unknown'];
	for (const url of notFound)
		it(`${url} shows the root error page 404 with one button`, async () => {
			const { context, page, violations } = await openPage(env.chromium);
			await page.goto(`${env.site.origin}${url}`);
			const view = page.locator('[data-error-page="root"]');
			await view.waitFor();
			expect(await view.getAttribute('data-status')).toBe('404');
			expect(await view.locator('[data-slot="error-code"]').textContent()).toBe('404');
			expect(await view.locator('h1').textContent()).toBe('Page not found');
			expect(await view.locator('button').allTextContents()).toEqual(['Back to dashboard']);
			expect(await page.title()).toBe('Page not found — Nuvra');
			expect(await page.locator('[data-layout="app"]').count()).toBe(0);
			// The dashboard sends a visitor without a session on to sign in.
			await view.locator('button').click();
			await page.waitForURL(`${env.site.origin}/auth/login`);
			expect(violations).toEqual([]);
			await context.close();
		}, 30000);

	it('a trailing slash is dropped', async () => {
		const { context, page, origin } = await openAccount(env, 'desktop');
		await page.goto(`${origin}/patients/`);
		await page.waitForSelector('[data-page="/(app)/patients"]');
		expect(new URL(page.url()).pathname).toBe('/patients');
		await context.close();
	}, 30000);

	it('the French error page, from the stored language', async () => {
		const { context, page } = await openPage(env.chromium, { storage: { nuvra_locale: 'fr' } });
		await page.goto(`${env.site.origin}/nope`);
		await page.locator('[data-error-page="root"]').waitFor();
		expect(await page.locator('h1').textContent()).toBe('Page introuvable');
		expect(await page.title()).toBe('Page introuvable — Nuvra');
		expect(await page.locator('button').allTextContents()).toEqual(['Retour au tableau de bord']);
		await context.close();
	}, 30000);

	it('a page that fails to load shows the (app) error page inside the shell, with both buttons', async () => {
		const { context, page, origin } = await openAccount(env, 'desktop');
		await page.route(`**${nodeModuleOf('(app)/dashboard/+page.svelte')}`, (route) => route.fulfill({ status: 500, body: 'broken' }));
		await page.goto(`${origin}/dashboard`);
		const view = page.locator('[data-error-page="app"]');
		await view.waitFor();
		expect(await view.getAttribute('data-status')).toBe('500');
		expect(await page.locator('[data-layout="app"] [data-error-page="app"]').count()).toBe(1);
		expect(await view.locator('[data-slot="error-code"]').textContent()).toBe('500');
		expect(await view.locator('h1').textContent()).toBe('Something went wrong');
		expect(await view.locator('button').allTextContents()).toEqual(['Back to dashboard', 'Reload the page']);
		expect(await page.title()).toBe('Something went wrong — Nuvra');
		await context.close();
	}, 30000);

	it('a failure of the (app) layout itself shows the root error page without the shell', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.route(`**${nodeModuleOf('(app)/+layout.svelte')}`, (route) => route.fulfill({ status: 500, body: 'broken' }));
		await page.goto(`${env.site.origin}/settings/appearance`);
		const view = page.locator('[data-error-page="root"]');
		await view.waitFor();
		expect(await view.getAttribute('data-status')).toBe('500');
		expect(await page.locator('[data-layout="app"]').count()).toBe(0);
		await context.close();
	}, 30000);

	it('an unhashed inline script is refused by the policy the host sends', async () => {
		const { context, page, violations } = await openPage(env.chromium);
		await page.goto(`${env.site.origin}/auth/login`);
		await page.waitForSelector('[data-page="/auth/login"]');
		const ran = await page.evaluate(() => {
			const s = document.createElement('script');
			s.textContent = 'window.__injected = true;';
			document.head.appendChild(s);
			return (window as unknown as { __injected?: boolean }).__injected === true;
		});
		expect(ran).toBe(false);
		await expect.poll(() => violations.length).toBeGreaterThan(0);
		await context.close();
	}, 30000);
});
