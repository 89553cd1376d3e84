// @vitest-environment node
// Google sign-in and connected Google accounts against the local fake service in Chromium, in
// the fake desktop host: the host's native sign-in is played by the test, handing over an ID
// token the service's fake identity provider signed; the rest is the real page and service.
import { mkdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { canRun, settled } from './harness';
import { openAccount, useServiceSite, type OpenOptions } from './service';

const SHOTS = process.env.NUVRA_SCREENSHOTS;
const CLIENT_ID = '123456789012-nuvradev.apps.googleusercontent.com';
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15000 });

describe.skipIf(!canRun)('Google sign-in against the fake service', () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);
	const shot = async (page: Page, name: string) => {
		if (!SHOTS) return;
		mkdirSync(SHOTS, { recursive: true });
		await settled(page);
		await page.screenshot({ path: `${SHOTS}/${name}.png` });
	};
	const idToken = async (user?: Record<string, unknown>) =>
		(await control('POST', 'idp/id-token', { audience: CLIENT_ID, user })).id_token as string;

	// The native sign-in: start answers at once; wait hands over the identity `identity()` gives
	// (a promise may hold it, or reject as the host does on a cancel).
	function nativeGoogle(identity: () => Promise<unknown>) {
		const seen: Array<{ cmd: string; args: any }> = [];
		const answer: OpenOptions['answer'] = (cmd, args) => {
			if (!cmd.startsWith('plugin:google-oauth|')) return undefined;
			seen.push({ cmd, args });
			if (cmd.endsWith('google_oauth_wait')) return identity();
			return null;
		};
		return { seen, answer };
	}

	async function openSignedOut(answer: OpenOptions['answer'], language?: string) {
		await control('PUT', 'auth-config', { googleClientId: CLIENT_ID });
		const opened = await openAccount(env, 'desktop', { signedIn: false, answer });
		if (language) await opened.context.addInitScript((l) => localStorage.setItem('nuvra_locale', l), language);
		return opened;
	}
	const keyring = (calls: Array<{ cmd: string; args: unknown }>) =>
		(calls.filter((c) => c.cmd === 'plugin:session-store|session_credentials_store').at(-1)?.args as { token: string | null } | undefined)
			?.token ?? null;

	it('desktop: Continue with Google → the browser step → Checking… (no cancel) → dashboard', async () => {
		const google = nativeGoogle(async () => ({ clientId: CLIENT_ID, idToken: await idToken() }));
		const { context, page, origin, calls } = await openSignedOut(google.answer);
		// The exchange with the service is held so "Checking…" can be seen.
		let release!: () => void;
		const held = new Promise<void>((r) => (release = r));
		await context.route('https://localhost:8443/_allauth/app/v1/auth/provider/token', async (route) => {
			await held;
			await route.fallback();
		});
		await page.goto(`${origin}/auth/login`);
		const button = page.locator('[data-testid="google-button"]');
		await button.waitFor();
		expect(await button.textContent()).toContain('Continue with Google');
		const look = await button.evaluate((el) => {
			const s = getComputedStyle(el);
			return {
				height: el.getBoundingClientRect().height,
				background: s.backgroundColor,
				border: s.borderTopColor,
				radius: s.borderTopLeftRadius,
				color: s.color,
				weight: s.fontWeight,
				size: s.fontSize,
				family: s.fontFamily
			};
		});
		expect(look.height).toBeGreaterThanOrEqual(44);
		expect(look).toMatchObject({
			background: 'rgb(255, 255, 255)',
			border: 'rgb(116, 119, 117)',
			radius: '4px',
			color: 'rgb(31, 31, 31)',
			weight: '500',
			size: '14px'
		});
		expect(look.family).toMatch(/^"Google Sans"/);
		expect(await page.locator('[data-testid="google-panel"]').textContent()).toContain('Or with your email address');
		await shot(page, 'google-login-en');

		await button.click();
		await poll(() => page.locator('[data-testid="google-progress"]').textContent()).toContain('Checking…');
		expect(await page.locator('[data-testid="google-cancel"]').count()).toBe(0);
		expect(await page.locator('#login-email').isDisabled()).toBe(true);
		release();
		await page.waitForURL(`${origin}/dashboard`);
		const start = google.seen.find((c) => c.cmd.endsWith('google_oauth_start'))!.args;
		expect(start).toMatchObject({
			clientId: CLIENT_ID,
			apiOrigin: 'https://localhost:8443',
			callbackPage: { locale: 'en', title: 'Return to Nuvra' }
		});
		expect(start.attemptId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
		expect(keyring(calls)).toMatch(/.{20,}/);
		expect((await control('GET', 'violations')).violations).toEqual([]);
		await context.close();
	}, 60000);

	it('desktop: Cancel while the browser step runs ends the attempt; an address with an account shows its message', async () => {
		let cancelled!: (reason: unknown) => void;
		let identity: () => Promise<unknown> = () => new Promise((_resolve, reject) => (cancelled = reject));
		const google = nativeGoogle(() => identity());
		const answer: OpenOptions['answer'] = (cmd, args) => {
			if (cmd.endsWith('google_oauth_cancel')) cancelled?.(new Error('cancelled'));
			return google.answer!(cmd, args);
		};
		const { context, page, origin } = await openSignedOut(answer, 'fr');
		await page.goto(`${origin}/auth/login`);
		await page.locator('[data-testid="google-button"]').click();
		await poll(() => page.locator('[data-testid="google-progress"]').textContent()).toContain(
			'Terminez la connexion dans votre navigateur.'
		);
		await shot(page, 'google-in-browser-fr');
		await page.locator('[data-testid="google-cancel"]').click();
		await poll(() => page.locator('[data-testid="google-error"]').textContent()).toContain('La connexion avec Google a été annulée.');
		expect(google.seen.filter((c) => c.cmd.endsWith('google_oauth_cancel')).length).toBeGreaterThanOrEqual(1);
		expect(await page.locator('#login-email').isDisabled()).toBe(false);

		// The Google account's address already has a Nuvra account (the demo's).
		identity = async () => ({ clientId: CLIENT_ID, idToken: await idToken({ email: 'demo@nuvra.example', sub: '77' }) });
		await page.locator('[data-testid="google-button"]').click();
		await poll(() => page.locator('[data-testid="google-error"]').textContent()).toContain(
			'Si vous avez déjà un compte Nuvra avec cette adresse'
		);
		expect(page.url()).toBe(`${origin}/auth/login`);
		await context.close();
	}, 60000);

	it('desktop: a Google account without a verified address finishes on the sign-up page, then by e-mail', async () => {
		const email = 'unverified@nuvra.example';
		const google = nativeGoogle(async () => ({ clientId: CLIENT_ID, idToken: await idToken({ email, sub: '88', email_verified: false }) }));
		const { context, page, origin } = await openSignedOut(google.answer);
		await page.goto(`${origin}/auth/register`);
		await page.locator('[data-testid="google-button"]').click();
		await page.waitForURL(`${origin}/auth/provider/signup`);
		await poll(() => page.locator('#provider-signup-email').inputValue()).toBe(email);
		await shot(page, 'google-signup-en');
		await page.getByRole('button', { name: 'Create my Nuvra account' }).click();
		await page.waitForURL(`${origin}/auth/verify-email`);
		await context.close();
	}, 60000);

	it('security: connect a Google account behind the password, disconnect it; a Google-only account keeps its only method', async () => {
		await control('PUT', 'auth-config', { googleClientId: CLIENT_ID });
		const google = nativeGoogle(async () => ({ clientId: CLIENT_ID, idToken: await idToken() }));
		const demo = await control('GET', 'accounts/demo');
		const { context, page, origin } = await openAccount(env, 'desktop', { answer: google.answer });
		await control('POST', 'accounts/sessions/age', { seconds: 3600 });
		await page.goto(`${origin}/settings/security`);
		await page.locator('[data-testid="google-connect"]').click();
		const dialog = page.locator('[data-testid="reauthentication-dialog"]');
		await dialog.waitFor();
		expect(await dialog.getAttribute('data-kind')).toBe('password');
		await dialog.locator('input[type="password"]').fill(demo.password);
		await dialog.locator('input[type="password"]').press('Enter');
		await poll(() => page.locator('[data-testid="google-notice"]').textContent()).toContain('Your sign-in methods have been updated.');
		await poll(() => page.locator('[data-testid="google-accounts"]').textContent()).toContain('google-user@nuvra.example');
		await page.locator('[data-testid="google-disconnect"]').click();
		await page.getByRole('button', { name: 'Disconnect' }).last().click();
		await poll(() => page.locator('[data-testid="google-connect"]').count()).toBe(1);
		expect((await control('GET', 'violations')).violations).toEqual([]);
		await context.close();

		// Signed in with Google only: no password, no disconnect, the reason said.
		const second = await openSignedOut(
			nativeGoogle(async () => ({ clientId: CLIENT_ID, idToken: await idToken({ email: 'only@nuvra.example', sub: '99' }) })).answer
		);
		await second.page.goto(`${second.origin}/auth/login`);
		await second.page.locator('[data-testid="google-button"]').click();
		await second.page.waitForURL(`${second.origin}/dashboard`);
		await second.page.goto(`${second.origin}/settings/security`);
		await poll(() => second.page.locator('[data-testid="google-last-method"]').textContent()).toContain(
			'Google is your only sign-in method.'
		);
		expect(await second.page.locator('[data-testid="google-disconnect"]').count()).toBe(0);
		expect(await second.page.locator('[data-testid="security-password"]').textContent()).toContain('You sign in with Google');
		await second.context.close();
	}, 90000);

	it.each(['en', 'fr'])(
		'screenshots: sign-in with Google and security settings with the Google account (%s)',
		async (language) => {
			await control('PUT', 'auth-config', { googleClientId: CLIENT_ID });
			const { context, page, origin, setLanguage } = await openAccount(env, 'desktop');
			// Signed in, the page follows the account's language.
			await setLanguage(language);
			await page.goto(`${origin}/settings/security`);
			await page.locator('[data-testid="security-google"]').waitFor();
			await page.locator('[data-testid="google-connect"]').waitFor();
			await shot(page, `security-google-${language}`);
			await context.close();
			const out = await openSignedOut(() => undefined, language);
			await out.page.goto(`${out.origin}/auth/login`);
			await out.page.locator('[data-testid="google-button"]').waitFor();
			await shot(out.page, `google-login-${language}`);
			await out.context.close();
		},
		60000
	);

	it('desktop: the administration hand-off opens the service page in the system browser; the account layout signs out', async () => {
		const opened: string[] = [];
		const { context, page, origin, calls } = await openAccount(env, 'desktop', { openUrl: () => null });
		await page.goto(`${origin}/auth/browser?returnTo=usage`);
		await page.locator('[data-testid="browser-handoff-open"]').click();
		await poll(() => page.locator('[data-testid="browser-handoff-link"]').textContent()).toBe(
			'https://localhost:8443/accounts/browser/usage/'
		);
		for (const c of calls) if (c.cmd === 'plugin:opener|open_url') opened.push((c.args as { url: string }).url);
		expect(opened).toEqual(['https://localhost:8443/accounts/browser/usage/']);
		await shot(page, 'browser-handoff-en');
		// Signed in on an account page that keeps signed-in users: Logout is offered.
		await page.locator('[data-testid="auth-logout"]').click();
		await page.waitForURL(`${origin}/auth/login`);
		expect(keyring(calls)).toBeNull();
		await context.close();
	}, 60000);
	it('the internal workspace: an operator sees its security in a browser and signs out to the internal sign-in; the desktop hands off', async () => {
		const operator = { email: 'operator@nuvra.example', password: 'a-long-password' };
		await control('POST', 'accounts/users', { ...operator, account_kind: 'operator', operator_access: ['ready'] });
		const { context, page, origin } = await openAccount(env, 'browser', { as: operator });
		await page.goto(`${origin}/internal/security`);
		await page.locator('[data-page="/(internal)/internal/security"]').waitFor();
		await poll(() => page.locator('[data-testid="security-mfa"]').getAttribute('data-status')).toBe('inactive');
		expect(await page.locator('[data-testid="security-mfa"] a').getAttribute('href')).toBe('/auth/mfa-setup?returnTo=security');
		expect(await page.locator('h1').textContent()).toBe('Security of your operator account');
		await shot(page, 'internal-security-en');
		await page.locator('[data-testid="internal-logout"]').click();
		await page.waitForURL(`${origin}/auth/login?returnTo=internal`);
		// With a workspace key the sign-in page offers no Google.
		expect(await page.locator('[data-testid="google-panel"]').count()).toBe(0);
		await context.close();

		const desktop = await openAccount(env, 'desktop', { as: operator });
		await desktop.page.goto(`${desktop.origin}/internal/security`);
		await desktop.page.waitForURL(`${desktop.origin}/auth/browser?returnTo=security`);
		await desktop.context.close();
	}, 60000);
	it('browser: Continue with Google leaves for the provider and comes back through the callback page to the dashboard; a refusal says so', async () => {
		await control('PUT', 'auth-config', { googleClientId: CLIENT_ID });
		const { context, page, origin } = await openAccount(env, 'browser', { signedIn: false });
		await page.goto(`${origin}/auth/login`);
		await page.locator('[data-testid="google-button"]').click();
		await page.waitForURL((url) => url.pathname !== '/auth/login' && url.pathname !== '/auth/provider/callback', { timeout: 20000 });
		expect(new URL(page.url()).pathname).not.toMatch(/^\/auth\//);
		expect((await context.cookies(origin)).some((c) => c.name === 'sessionid')).toBe(true);
		await context.close();

		await control('PUT', 'idp', { deny: true });
		const second = await openAccount(env, 'browser', { signedIn: false, locale: 'fr-FR' });
		await second.context.addInitScript(() => localStorage.setItem('nuvra_locale', 'fr'));
		await second.page.goto(`${origin}/auth/login`);
		await second.page.locator('[data-testid="google-button"]').click();
		await second.page.waitForURL(`${origin}/auth/provider/callback?error=cancelled`);
		await poll(() => second.page.locator('[data-testid="provider-callback-error"]').textContent()).toContain(
			'La connexion avec Google a été annulée.'
		);
		await shot(second.page, 'provider-callback-fr');
		await second.page.getByRole('link', { name: 'Retour à la connexion' }).click();
		await second.page.waitForURL(`${origin}/auth/login`);
		await second.context.close();
	}, 60000);
});
