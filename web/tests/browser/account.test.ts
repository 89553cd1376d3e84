// @vitest-environment node
// The account pages against the local fake service in Chromium, as a person uses them: in the
// fake desktop host (app flavour, the token in the host's keyring) and in a browser (cookies).
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { canRun, openPage } from './harness';
import { desktopHost, useFakeService } from './fake-service';

describe.skipIf(!canRun)('account pages against the fake service', () => {
	const env = useFakeService();

	async function withAuthenticator(email: string) {
		return (await env.control('POST', 'accounts/users', { email, password: 'a-long-password', totp: true })) as { totp_secret: string; recovery_codes: string[] };
	}
	async function signIn(page: Page, email: string, password: string) {
		await page.locator('#login-email').fill(email);
		await page.locator('#login-password').fill(password);
		await page.locator('#login-password').press('Enter');
	}
	const currentCode = async (email: string) => (await env.control('GET', `accounts/totp-code?email=${encodeURIComponent(email)}`)).code as string;

	it.each([
		['desktop', true],
		['browser', false]
	])('%s: sign-in → second factor → dashboard', async (_name, desktop) => {
		const email = `mfa-${desktop ? 'desktop' : 'browser'}@nuvra.example`;
		await withAuthenticator(email);
		const host = desktopHost();
		const { context, page, violations } = await openPage(env.chromium, desktop ? { desktop: true, answer: host.answer } : {});
		const origin = desktop ? env.site.origin : env.fake.origin;
		await page.goto(`${origin}/auth/login`);
		await signIn(page, email, 'a-long-password');
		await page.waitForURL(`${origin}/auth/mfa`);
		const field = page.locator('#mfa-code');
		expect(await field.getAttribute('autocomplete')).toBe('one-time-code');
		expect(await field.getAttribute('placeholder')).toBe('000000');
		if (desktop) expect(host.state.keyring, 'the pending session is kept too').toMatch(/.{20,}/);
		await field.fill(await currentCode(email));
		await field.press('Enter');
		await page.waitForURL(`${origin}/dashboard`);
		if (desktop) expect(host.state.keyring).toMatch(/.{20,}/);
		expect((await env.control('GET', 'violations')).violations).toEqual([]);
		expect(violations).toEqual([]);
		await context.close();
	}, 60000);

	it('a wrong code shows its message and clears the field; a recovery code signs in; the limit is worded', async () => {
		const email = 'codes@nuvra.example';
		const { recovery_codes } = await withAuthenticator(email);
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer });
		await page.goto(`${env.site.origin}/auth/login`);
		await signIn(page, email, 'a-long-password');
		await page.waitForURL(/\/auth\/mfa$/);
		const field = page.locator('#mfa-code');
		const code = await currentCode(email);
		await field.fill(code === '000000' ? '111111' : '000000');
		await field.press('Enter');
		await expect.poll(() => page.locator('[data-testid="mfa-error"]').textContent()).toContain('Incorrect code.');
		expect(await field.inputValue()).toBe('');
		await page.locator('[data-testid="mfa-no-access"]').click();
		await page.locator('[data-testid="mfa-recovery-help"]').waitFor();
		await env.shot(page, 'mfa-wrong-code-en');
		await field.fill(recovery_codes[0]);
		await page.getByRole('button', { name: 'Verify' }).click();
		await page.waitForURL(`${env.site.origin}/dashboard`);
		await context.close();

		// Five wrong codes: the sixth answer is the rate limit, in the user's language.
		const second = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer, storage: { nuvra_locale: 'fr' } });
		await second.page.goto(`${env.site.origin}/auth/login`);
		await signIn(second.page, email, 'a-long-password');
		await second.page.waitForURL(/\/auth\/mfa$/);
		for (let i = 0; i < 6; i++) {
			await second.page.locator('#mfa-code').fill('12345678');
			await second.page.locator('#mfa-code').press('Enter');
			await expect.poll(() => second.page.locator('#mfa-code').isDisabled()).toBe(false);
		}
		await expect.poll(() => second.page.locator('[data-testid="mfa-error"]').textContent()).toContain('Trop de tentatives');
		await env.shot(second.page, 'mfa-too-many-fr');
		await second.context.close();
	}, 90000);

	it('a wrong password shows "Invalid email or password." above the form; the password can be shown', async () => {
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer });
		await page.goto(`${env.site.origin}/auth/login`);
		await signIn(page, env.fake.service.accounts.demo.email, 'not-the-password');
		await expect.poll(() => page.locator('[data-testid="login-error"]').textContent()).toContain('Invalid email or password.');
		expect(await page.locator('#login-password').getAttribute('type')).toBe('password');
		await page.getByRole('button', { name: 'Show password' }).click();
		expect(await page.locator('#login-password').getAttribute('type')).toBe('text');
		expect(await page.locator('#login-password').getAttribute('autocomplete')).toBe('current-password');
		await context.close();
	}, 60000);

	it.each(['en', 'fr'])('screenshots of sign-in and the second factor (%s)', async (language) => {
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer, storage: { nuvra_locale: language } });
		await page.goto(`${env.site.origin}/auth/login`);
		await page.locator('#login-email').waitFor();
		await env.shot(page, `account-login-${language}`);
		const email = `shot-${language}@nuvra.example`;
		await withAuthenticator(email);
		await signIn(page, email, 'a-long-password');
		await page.waitForURL(/\/auth\/mfa$/);
		await page.locator('[data-testid="mfa-no-access"]').click();
		await env.shot(page, `account-mfa-${language}`);
		expect(await page.locator('h1').textContent()).toBe(language === 'fr' ? 'Authentification à deux facteurs' : 'Two-factor authentication');
		await context.close();
	}, 60000);
	const mailTo = async (email: string, kind: string) =>
		((await env.control('GET', `accounts/mail?email=${encodeURIComponent(email)}`)).mail as { kind: string; key: string }[]).filter((x) => x.kind === kind).at(-1)!.key;

	it.each([
		['desktop', true],
		['browser', false]
	])('%s: registration → e-mail verification → dashboard', async (_name, desktop) => {
		const email = `new-${desktop ? 'desktop' : 'browser'}@nuvra.example`;
		const host = desktopHost();
		const { context, page, violations } = await openPage(env.chromium, desktop ? { desktop: true, answer: host.answer } : {});
		const origin = desktop ? env.site.origin : env.fake.origin;
		await page.goto(`${origin}/auth/register`);
		await page.locator('#register-email').fill(email);
		await page.locator('#register-password').fill('a-long-password');
		await page.locator('#register-confirmation').fill('a-different-one');
		await page.locator('#register-confirmation').press('Enter');
		await expect.poll(() => page.locator('[data-testid="register-error"]').textContent()).toContain('Passwords do not match.');
		expect((await env.control('GET', 'log')).entries.some((e: { endpoint: string }) => e.endpoint === 'signup'), 'nothing sent').toBe(false);
		await page.locator('#register-confirmation').fill('a-long-password');
		await page.locator('#register-confirmation').press('Enter');
		await page.waitForURL(`${origin}/auth/verify-email`);
		const field = page.locator('#verify-code');
		await field.fill('000000' === (await mailTo(email, 'verify_email')) ? '111111' : '000000');
		await field.press('Enter');
		await expect.poll(() => page.locator('[data-testid="verify-error"]').textContent()).toContain('Invalid or expired code.');
		expect(await field.inputValue()).toBe('');
		await page.locator('[data-testid="verify-resend"]').click();
		await expect.poll(() => page.locator('[data-testid="verify-notice"]').textContent()).toContain('Request received.');
		await field.fill(await mailTo(email, 'verify_email'));
		await field.press('Enter');
		if (desktop) {
			await page.waitForURL(`${origin}/dashboard`);
			expect(host.state.keyring).toMatch(/.{20,}/);
			const patch = (await env.control('GET', 'log')).entries.find((e: { method: string; endpoint: string }) => e.method === 'PATCH');
			expect(patch, 'the language is not sent after a verification').toBeUndefined();
		} else {
			// In a browser the sign-up is completed by the service's own page.
			await page.waitForURL((url) => url.pathname !== '/auth/verify-email');
		}
		expect((await env.control('GET', 'violations')).violations).toEqual([]);
		expect(violations).toEqual([]);
		await context.close();
	}, 60000);

	it('an expired verification code shows its message', async () => {
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer, storage: { nuvra_locale: 'fr' } });
		await page.goto(`${env.site.origin}/auth/register`);
		await page.locator('#register-email').fill('late@nuvra.example');
		await page.locator('#register-password').fill('a-long-password');
		await page.locator('#register-confirmation').fill('a-long-password');
		await page.locator('#register-confirmation').press('Enter');
		await page.waitForURL(/\/auth\/verify-email$/);
		const key = await mailTo('late@nuvra.example', 'verify_email');
		await env.control('POST', 'accounts/mail/expire', { kind: 'verify_email' });
		await page.locator('#verify-code').fill(key);
		await page.locator('#verify-code').press('Enter');
		await expect.poll(() => page.locator('[data-testid="verify-error"]').textContent()).toContain('Code invalide ou expiré.');
		await env.shot(page, 'verify-expired-fr');
		await context.close();
	}, 60000);

	it('password reset in three steps; a wrong code and an expired one show their message; the new password signs in', async () => {
		const demo = env.fake.service.accounts.demo;
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer });
		await page.goto(`${env.site.origin}/auth/login`);
		await page.getByRole('link', { name: 'Forgot your password?' }).click();
		await page.waitForURL(/\/auth\/forgot-password$/);
		await page.locator('#reset-email').fill(demo.email);
		await page.locator('#reset-email').press('Enter');
		await expect.poll(() => page.locator('[data-testid="reset-code-sent"]').textContent()).toBe(`We sent a 6-digit code to ${demo.email}.`);
		const code = await mailTo(demo.email, 'password_reset');
		await page.locator('#reset-code').fill(code === '000000' ? '111111' : '000000');
		await page.locator('#reset-code').press('Enter');
		await expect.poll(() => page.locator('[data-testid="reset-error"]').textContent()).toContain('The password reset token was invalid.');
		expect(await page.locator('#reset-code').inputValue()).toBe('');
		await page.locator('#reset-code').fill(code);
		await page.locator('#reset-code').press('Enter');
		await page.locator('#reset-password').fill('a-brand-new-password');
		await page.locator('#reset-confirmation').fill('not-the-same');
		await page.locator('#reset-confirmation').press('Enter');
		await expect.poll(() => page.locator('[data-testid="reset-error"]').textContent()).toContain('Passwords do not match.');
		await page.locator('#reset-confirmation').fill('a-brand-new-password');
		await page.locator('#reset-confirmation').press('Enter');
		await page.locator('[data-testid="reset-done"]').waitFor();
		await env.shot(page, 'reset-done-en');
		await page.getByRole('link', { name: 'Sign in' }).click();
		await signIn(page, demo.email, 'a-brand-new-password');
		await page.waitForURL(`${env.site.origin}/dashboard`);
		await context.close();

		// A code that ran out before it was typed.
		const second = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer });
		await second.page.goto(`${env.site.origin}/auth/forgot-password`);
		await second.page.locator('#reset-email').fill(demo.email);
		await second.page.locator('#reset-email').press('Enter');
		await second.page.locator('#reset-code').waitFor();
		const late = await mailTo(demo.email, 'password_reset');
		await env.control('POST', 'accounts/mail/expire', { kind: 'password_reset' });
		await second.page.locator('#reset-code').fill(late);
		await second.page.locator('#reset-code').press('Enter');
		await expect.poll(() => second.page.locator('[data-testid="reset-error"]').textContent()).toContain('invalid');
		await second.context.close();
	}, 90000);

	it.each(['en', 'fr'])('screenshots of registration and verification (%s)', async (language) => {
		const { context, page } = await openPage(env.chromium, { desktop: true, answer: desktopHost().answer, storage: { nuvra_locale: language } });
		await page.goto(`${env.site.origin}/auth/register`);
		await page.locator('#register-email').waitFor();
		await env.shot(page, `account-register-${language}`);
		await page.locator('#register-email').fill(`shot-${language}@nuvra.example`);
		await page.locator('#register-password').fill('a-long-password');
		await page.locator('#register-confirmation').fill('a-long-password');
		await page.locator('#register-confirmation').press('Enter');
		await page.waitForURL(/\/auth\/verify-email$/);
		await env.shot(page, `account-verify-${language}`);
		await context.close();
	}, 60000);
});
