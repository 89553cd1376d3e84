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
});
