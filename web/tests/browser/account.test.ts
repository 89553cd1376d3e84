// @vitest-environment node
// The account pages against the local fake service in Chromium, as a person uses them: in the
// fake desktop host (app flavour, the token in the host's keyring) and in a browser (cookies).
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { canRun, settled } from './harness';
import { openAccount, useServiceSite, type Mode, type Opened } from './service';

const SHOTS = process.env.NUVRA_SCREENSHOTS;
// Answers may take a while on a loaded machine: the signed-in shell loads first.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15000 });

describe.skipIf(!canRun)('account pages against the fake service', () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);
	const demo = (): Promise<{ email: string; password: string }> => control('GET', 'accounts/demo');
	const shot = async (page: Page, name: string) => {
		if (!SHOTS) return;
		mkdirSync(SHOTS, { recursive: true });
		await settled(page);
		await page.screenshot({ path: `${SHOTS}/${name}.png` });
	};
	// A signed-out page in the given mode and language.
	const open = async (mode: Mode, language?: string) => {
		const opened = await openAccount(env, mode, { signedIn: false });
		if (language) await opened.context.addInitScript((l) => localStorage.setItem('nuvra_locale', l), language);
		return opened;
	};
	// What the fake desktop host's keyring holds now.
	const keyring = (opened: Opened) =>
		(
			opened.calls.filter((c) => c.cmd === 'plugin:session-store|session_credentials_store').at(-1)?.args as
				| { token: string | null }
				| undefined
		)?.token ?? null;

	async function withAuthenticator(email: string) {
		return (await control('POST', 'accounts/users', { email, password: 'a-long-password', totp: true })) as {
			totp_secret: string;
			recovery_codes: string[];
		};
	}
	async function signIn(page: Page, email: string, password: string) {
		await page.locator('#login-email').fill(email);
		await page.locator('#login-password').fill(password);
		await page.locator('#login-password').press('Enter');
	}
	const currentCode = async (email: string) =>
		(await control('GET', `accounts/totp-code?email=${encodeURIComponent(email)}`)).code as string;

	it.each([
		['desktop', true],
		['browser', false]
	])(
		'%s: sign-in → second factor → dashboard',
		async (_name, desktop) => {
			const email = `mfa-${desktop ? 'desktop' : 'browser'}@nuvra.example`;
			await withAuthenticator(email);
			const opened = await open(desktop ? 'desktop' : 'browser');
			const { context, page, origin } = opened;
			await page.goto(`${origin}/auth/login`);
			await signIn(page, email, 'a-long-password');
			await page.waitForURL(`${origin}/auth/mfa`);
			const field = page.locator('#mfa-code');
			expect(await field.getAttribute('autocomplete')).toBe('one-time-code');
			expect(await field.getAttribute('placeholder')).toBe('000000');
			if (desktop) expect(keyring(opened), 'the pending session is kept too').toMatch(/.{20,}/);
			await field.fill(await currentCode(email));
			await field.press('Enter');
			await page.waitForURL(`${origin}/dashboard`);
			if (desktop) expect(keyring(opened)).toMatch(/.{20,}/);
			expect((await control('GET', 'violations')).violations).toEqual([]);
			await context.close();
		},
		60000
	);

	it('a wrong code shows its message and clears the field; a recovery code signs in; the limit is worded', async () => {
		const email = 'codes@nuvra.example';
		const { recovery_codes } = await withAuthenticator(email);
		const { context, page } = await open('desktop');
		await page.goto(`${env.site.origin}/auth/login`);
		await signIn(page, email, 'a-long-password');
		await page.waitForURL(/\/auth\/mfa$/);
		const field = page.locator('#mfa-code');
		const code = await currentCode(email);
		await field.fill(code === '000000' ? '111111' : '000000');
		await field.press('Enter');
		await poll(() => page.locator('[data-testid="mfa-error"]').textContent()).toContain('Incorrect code.');
		expect(await field.inputValue()).toBe('');
		await page.locator('[data-testid="mfa-no-access"]').click();
		await page.locator('[data-testid="mfa-recovery-help"]').waitFor();
		await shot(page, 'mfa-wrong-code-en');
		await field.fill(recovery_codes[0]);
		await page.getByRole('button', { name: 'Verify' }).click();
		await page.waitForURL(`${env.site.origin}/dashboard`);
		await context.close();

		// Five wrong codes: the sixth answer is the rate limit, in the user's language.
		const second = await open('desktop', 'fr');
		await second.page.goto(`${env.site.origin}/auth/login`);
		await signIn(second.page, email, 'a-long-password');
		await second.page.waitForURL(/\/auth\/mfa$/);
		for (let i = 0; i < 6; i++) {
			await second.page.locator('#mfa-code').fill('12345678');
			await second.page.locator('#mfa-code').press('Enter');
			await poll(() => second.page.locator('#mfa-code').isDisabled()).toBe(false);
		}
		await poll(() => second.page.locator('[data-testid="mfa-error"]').textContent()).toContain('Trop de tentatives');
		await shot(second.page, 'mfa-too-many-fr');
		await second.context.close();
	}, 90000);

	it('a wrong password shows "Invalid email or password." above the form; the password can be shown', async () => {
		const { context, page } = await open('desktop');
		await page.goto(`${env.site.origin}/auth/login`);
		await signIn(page, (await demo()).email, 'not-the-password');
		await poll(() => page.locator('[data-testid="login-error"]').textContent()).toContain('Invalid email or password.');
		expect(await page.locator('#login-password').getAttribute('type')).toBe('password');
		await page.getByRole('button', { name: 'Show password' }).click();
		expect(await page.locator('#login-password').getAttribute('type')).toBe('text');
		expect(await page.locator('#login-password').getAttribute('autocomplete')).toBe('current-password');
		await context.close();
	}, 60000);

	it.each(['en', 'fr'])(
		'screenshots of sign-in and the second factor (%s)',
		async (language) => {
			const { context, page } = await open('desktop', language);
			await page.goto(`${env.site.origin}/auth/login`);
			await page.locator('#login-email').waitFor();
			await shot(page, `account-login-${language}`);
			const email = `shot-${language}@nuvra.example`;
			await withAuthenticator(email);
			await signIn(page, email, 'a-long-password');
			await page.waitForURL(/\/auth\/mfa$/);
			await page.locator('[data-testid="mfa-no-access"]').click();
			await shot(page, `account-mfa-${language}`);
			expect(await page.locator('h1').textContent()).toBe(
				language === 'fr' ? 'Authentification à deux facteurs' : 'Two-factor authentication'
			);
			await context.close();
		},
		60000
	);
	const mailTo = async (email: string, kind: string) =>
		((await control('GET', `accounts/mail?email=${encodeURIComponent(email)}`)).mail as { kind: string; key: string }[])
			.filter((x) => x.kind === kind)
			.at(-1)!.key;

	it.each([
		['desktop', true],
		['browser', false]
	])(
		'%s: registration → e-mail verification → dashboard',
		async (_name, desktop) => {
			const email = `new-${desktop ? 'desktop' : 'browser'}@nuvra.example`;
			const opened = await open(desktop ? 'desktop' : 'browser');
			const { context, page, origin } = opened;
			await page.goto(`${origin}/auth/register`);
			await page.locator('#register-email').fill(email);
			await page.locator('#register-password').fill('a-long-password');
			await page.locator('#register-confirmation').fill('a-different-one');
			await page.locator('#register-confirmation').press('Enter');
			await poll(() => page.locator('[data-testid="register-error"]').textContent()).toContain('Passwords do not match.');
			expect(
				(await control('GET', 'log')).entries.some((e: { endpoint: string }) => e.endpoint === 'signup'),
				'nothing sent'
			).toBe(false);
			await page.locator('#register-confirmation').fill('a-long-password');
			await page.locator('#register-confirmation').press('Enter');
			await page.waitForURL(`${origin}/auth/verify-email`);
			const field = page.locator('#verify-code');
			await field.fill('000000' === (await mailTo(email, 'verify_email')) ? '111111' : '000000');
			await field.press('Enter');
			await poll(() => page.locator('[data-testid="verify-error"]').textContent()).toContain('Invalid or expired code.');
			expect(await field.inputValue()).toBe('');
			await page.locator('[data-testid="verify-resend"]').click();
			await poll(() => page.locator('[data-testid="verify-notice"]').textContent()).toContain('Request received.');
			await field.fill(await mailTo(email, 'verify_email'));
			await field.press('Enter');
			if (desktop) {
				await page.waitForURL(`${origin}/dashboard`);
				expect(keyring(opened)).toMatch(/.{20,}/);
				const patch = (await control('GET', 'log')).entries.find((e: { method: string; endpoint: string }) => e.method === 'PATCH');
				expect(patch, 'the language is not sent after a verification').toBeUndefined();
			} else {
				// In a browser the sign-up is completed by the service's own page.
				await page.waitForURL((url) => url.pathname !== '/auth/verify-email');
			}
			expect((await control('GET', 'violations')).violations).toEqual([]);
			await context.close();
		},
		60000
	);

	it('an expired verification code shows its message', async () => {
		const { context, page } = await open('desktop', 'fr');
		await page.goto(`${env.site.origin}/auth/register`);
		await page.locator('#register-email').fill('late@nuvra.example');
		await page.locator('#register-password').fill('a-long-password');
		await page.locator('#register-confirmation').fill('a-long-password');
		await page.locator('#register-confirmation').press('Enter');
		await page.waitForURL(/\/auth\/verify-email$/);
		const key = await mailTo('late@nuvra.example', 'verify_email');
		await control('POST', 'accounts/mail/expire', { kind: 'verify_email' });
		await page.locator('#verify-code').fill(key);
		await page.locator('#verify-code').press('Enter');
		await poll(() => page.locator('[data-testid="verify-error"]').textContent()).toContain('Code invalide ou expiré.');
		await shot(page, 'verify-expired-fr');
		await context.close();
	}, 60000);

	it('password reset in three steps; a wrong code and an expired one show their message; the new password signs in', async () => {
		const account = await demo();
		const { context, page } = await open('desktop');
		await page.goto(`${env.site.origin}/auth/login`);
		await page.getByRole('link', { name: 'Forgot your password?' }).click();
		await page.waitForURL(/\/auth\/forgot-password$/);
		await page.locator('#reset-email').fill(account.email);
		await page.locator('#reset-email').press('Enter');
		await poll(() => page.locator('[data-testid="reset-code-sent"]').textContent()).toBe(`We sent a 6-digit code to ${account.email}.`);
		const code = await mailTo(account.email, 'password_reset');
		await page.locator('#reset-code').fill(code === '000000' ? '111111' : '000000');
		await page.locator('#reset-code').press('Enter');
		await poll(() => page.locator('[data-testid="reset-error"]').textContent()).toContain('The password reset token was invalid.');
		expect(await page.locator('#reset-code').inputValue()).toBe('');
		await page.locator('#reset-code').fill(code);
		await page.locator('#reset-code').press('Enter');
		await page.locator('#reset-password').fill('a-brand-new-password');
		await page.locator('#reset-confirmation').fill('not-the-same');
		await page.locator('#reset-confirmation').press('Enter');
		await poll(() => page.locator('[data-testid="reset-error"]').textContent()).toContain('Passwords do not match.');
		await page.locator('#reset-confirmation').fill('a-brand-new-password');
		await page.locator('#reset-confirmation').press('Enter');
		await page.locator('[data-testid="reset-done"]').waitFor();
		await shot(page, 'reset-done-en');
		await page.getByRole('link', { name: 'Sign in' }).click();
		await signIn(page, account.email, 'a-brand-new-password');
		await page.waitForURL(`${env.site.origin}/dashboard`);
		await context.close();

		// A code that ran out before it was typed.
		const second = await open('desktop');
		await second.page.goto(`${env.site.origin}/auth/forgot-password`);
		await second.page.locator('#reset-email').fill(account.email);
		await second.page.locator('#reset-email').press('Enter');
		await second.page.locator('#reset-code').waitFor();
		const late = await mailTo(account.email, 'password_reset');
		await control('POST', 'accounts/mail/expire', { kind: 'password_reset' });
		await second.page.locator('#reset-code').fill(late);
		await second.page.locator('#reset-code').press('Enter');
		await poll(() => second.page.locator('[data-testid="reset-error"]').textContent()).toContain('invalid');
		await second.context.close();
	}, 90000);

	it.each(['en', 'fr'])(
		'screenshots of registration and verification (%s)',
		async (language) => {
			const { context, page } = await open('desktop', language);
			await page.goto(`${env.site.origin}/auth/register`);
			await page.locator('#register-email').waitFor();
			await shot(page, `account-register-${language}`);
			await page.locator('#register-email').fill(`shot-${language}@nuvra.example`);
			await page.locator('#register-password').fill('a-long-password');
			await page.locator('#register-confirmation').fill('a-long-password');
			await page.locator('#register-confirmation').press('Enter');
			await page.waitForURL(/\/auth\/verify-email$/);
			await shot(page, `account-verify-${language}`);
			await context.close();
		},
		60000
	);
	it('security: a password change asks for the password first when the sign-in is old; the wrong one is refused', async () => {
		const account = await demo();
		const { context, page, origin } = await openAccount(env, 'desktop');
		await page.goto(`${origin}/settings/security`);
		await page.locator('[data-testid="password-change-open"]').click();
		await control('POST', 'accounts/sessions/age', { seconds: 3600 });
		await page.locator('#password-current').fill(account.password);
		await page.locator('#password-new').fill('a-changed-password');
		await page.locator('#password-confirmation').fill('a-changed-passwordX');
		await page.locator('#password-confirmation').press('Enter');
		await poll(() => page.locator('[data-testid="password-error"]').textContent()).toContain('New passwords do not match.');
		await page.locator('#password-confirmation').fill('a-changed-password');
		await page.locator('#password-confirmation').press('Enter');
		const dialog = page.locator('[data-testid="reauthentication-dialog"]');
		await dialog.waitFor();
		expect(await dialog.getAttribute('data-kind')).toBe('password');
		await page.locator('#reauth-password').fill('not-it');
		await page.locator('#reauth-password').press('Enter');
		await poll(() => page.locator('[data-testid="reauthentication-error"]').textContent()).toContain('Confirmation failed.');
		expect(await page.locator('#reauth-password').inputValue()).toBe('');
		await shot(page, 'security-reauth-en');
		await page.locator('#reauth-password').fill(account.password);
		await page.locator('#reauth-password').press('Enter');
		await page.locator('[data-testid="password-changed"]').waitFor();
		expect(await page.locator('#password-current').count(), 'the form closed').toBe(0);
		const login = await context.request.post(`${env.service.origin}/_allauth/app/v1/auth/login`, {
			data: { email: account.email, password: 'a-changed-password' },
			ignoreHTTPSErrors: true
		});
		expect(login.status()).toBe(200);
		await context.close();
	}, 60000);

	it('security: recovery codes are shown, regenerated behind a code confirmation, and the authenticator deactivated', async () => {
		const email = 'secure@nuvra.example';
		const { recovery_codes } = await withAuthenticator(email);
		const { context, page, origin } = await open('desktop');
		await page.goto(`${origin}/auth/login`);
		await signIn(page, email, 'a-long-password');
		await page.waitForURL(/\/auth\/mfa$/);
		await page.locator('#mfa-code').fill(await currentCode(email));
		await page.locator('#mfa-code').press('Enter');
		await page.waitForURL(`${origin}/dashboard`);
		await page.goto(`${origin}/settings/security`);
		const card = page.locator('[data-testid="security-mfa"]');
		await poll(() => card.getAttribute('data-status')).toBe('active');
		await page.locator('[data-testid="codes-view"]').click();
		await poll(() => page.locator('[data-testid="recovery-codes"]').textContent()).toContain('10 unused codes remaining:');
		const before = await page.locator('[data-testid="recovery-codes"] li').allTextContents();
		expect(before.sort()).toEqual([...recovery_codes].sort());

		await control('POST', 'accounts/sessions/age', { seconds: 3600 });
		await page.locator('[data-testid="codes-regenerate"]').click();
		await page.getByRole('alertdialog').getByRole('button', { name: 'Regenerate codes' }).click();
		await page.locator('[data-testid="mfa-confirm"]').waitFor();
		const confirm = page.getByRole('button', { name: 'Confirm and regenerate codes' });
		await page.locator('#mfa-confirm-code').fill('12345');
		expect(await confirm.isDisabled(), 'enabled from 6 characters').toBe(true);
		await page.locator('#mfa-confirm-code').fill('99999999');
		await confirm.click();
		await poll(() => page.locator('[data-testid="mfa-confirm-error"]').textContent()).toContain('Invalid code.');
		await page.locator('#mfa-confirm-code').fill(recovery_codes[0]);
		await confirm.click();
		await poll(async () =>
			(await page.locator('[data-testid="recovery-codes"] li').allTextContents()).some((c) => before.includes(c))
		).toBe(false);
		await shot(page, 'security-codes-en');

		await page.locator('[data-testid="mfa-deactivate"]').click();
		await page.getByRole('alertdialog').getByRole('button', { name: 'Deactivate MFA' }).click();
		await poll(() => card.getAttribute('data-status')).toBe('inactive');
		expect(await page.getByRole('link', { name: 'Set up MFA' }).getAttribute('href')).toBe('/auth/mfa-setup');
		await context.close();
	}, 90000);

	it.each(['en', 'fr'])(
		'screenshots of security settings (%s)',
		async (language) => {
			const opened = await openAccount(env, 'desktop');
			await opened.context.addInitScript((l) => localStorage.setItem('nuvra_locale', l), language);
			await opened.setLanguage(language);
			await opened.page.goto(`${opened.origin}/settings/security`);
			await poll(() => opened.page.locator('[data-testid="security-mfa"]').getAttribute('data-status')).toBe('inactive');
			await opened.page.locator('[data-testid="password-change-open"]').click();
			await shot(opened.page, `account-security-${language}`);
			expect(await opened.page.locator('h1').textContent()).toBe(language === 'fr' ? 'Sécurité' : 'Security');
			await opened.context.close();
		},
		60000
	);
	it('enrolment: a recent sign-in is asked for, the QR code and key shown, the recovery codes downloaded; leaving clears them', async () => {
		const account = await demo();
		const { totp } = await import(/* @vite-ignore */ resolve(process.cwd(), '../fake-service/src/totp.mjs'));
		const { context, page, origin } = await openAccount(env, 'desktop');
		await control('POST', 'accounts/sessions/age', { seconds: 3600 });
		await page.goto(`${origin}/settings/security`);
		await page.getByRole('link', { name: 'Set up MFA' }).click();
		await page.waitForURL(/\/auth\/mfa-setup$/);
		const section = page.locator('[data-page="/auth/mfa-setup"]');
		await poll(() => section.getAttribute('data-state')).toBe('scan');
		await page.locator('[data-testid="mfa-setup-qr"]').waitFor();
		const secret = (await page.locator('[data-testid="mfa-setup-secret"]').textContent())!.trim();
		expect(secret).toMatch(/^[A-Z2-7]{32}$/);
		await shot(page, 'mfa-setup-scan-en');
		await page.locator('#mfa-setup-code').fill(totp(secret));
		await page.locator('#mfa-setup-code').press('Enter');
		// The sign-in is an hour old: the password first, then a fresh secret and code.
		await page.locator('[data-testid="reauthentication-dialog"]').waitFor();
		await page.locator('#reauth-password').fill(account.password);
		await page.locator('#reauth-password').press('Enter');
		await poll(() => section.getAttribute('data-state')).toBe('scan');
		const fresh = (await page.locator('[data-testid="mfa-setup-secret"]').textContent())!.trim();
		await page.locator('#mfa-setup-code').fill(totp(fresh));
		await page.locator('#mfa-setup-code').press('Enter');
		await poll(() => section.getAttribute('data-state')).toBe('recovery-codes');
		const shown = await page.locator('[data-testid="mfa-setup-codes"] li').allTextContents();
		expect(shown).toHaveLength(10);
		await shot(page, 'mfa-setup-codes-en');
		const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-testid="mfa-setup-download"]').click()]);
		expect(download.suggestedFilename()).toBe('nuvra-recovery-codes.txt');
		const text = readFileSync((await download.path())!, 'utf8').split('\n');
		expect(text[0]).toBe('Nuvra — Recovery Codes');
		expect(text[1]).toMatch(/^Generated: /);
		expect(text.slice(2, 5)).toEqual(['', 'Each code can only be used once.', '']);
		expect(text.slice(5, 15)).toEqual(shown);
		await page.getByRole('button', { name: "I've saved my codes — Continue" }).click();
		await page.waitForURL(`${origin}/dashboard`);
		expect(await page.locator('body').textContent()).not.toContain(shown[0]);
		await context.close();
	}, 90000);
});
