// @vitest-environment node
// The signed-in shell against the local service, in a browser and in the fake desktop host.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { canRun, launch, openPage, serveBuild, type Launched, type Site } from './harness';
import { demoAppToken, demoBrowserSignIn, routeDesktopApi, startService, type Service } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');

type Mode = 'browser' | 'desktop';

interface Opened {
	context: BrowserContext;
	page: Page;
	/** Every command the page sent to the fake desktop host. */
	calls: Array<{ cmd: string; args: unknown }>;
	origin: string;
	/** Sets the account's language (desktop mode, signed in). */
	setLanguage(language: string): Promise<void>;
}

describe.skipIf(!canRun)('signed-in shell', () => {
	let site: Site;
	let service: Service;
	let chromium: Launched;

	beforeAll(async () => {
		site = await serveBuild();
		service = await startService([site.origin]);
		chromium = await launch();
	}, 60000);
	afterAll(async () => {
		await chromium?.close();
		await service?.close();
		await site?.close();
	});
	beforeEach(async () => {
		await service.control('POST', 'reset');
	});

	async function open(mode: Mode, options: { signedIn?: boolean; viewport?: { width: number; height: number }; locale?: string; openUrl?: () => void } = {}): Promise<Opened> {
		const calls: Array<{ cmd: string; args: unknown }> = [];
		let token: string | null = null;
		const { context, page } = await openPage(chromium, {
			desktop: mode === 'desktop',
			viewport: options.viewport,
			locale: options.locale,
			answer: (cmd, args) => {
				calls.push({ cmd, args });
				if (cmd === 'plugin:session-store|session_credentials_load') return token;
				if (cmd === 'plugin:session-store|session_credentials_store') {
					token = (args as { token: string | null }).token;
					return null;
				}
				if (cmd === 'get_install_location_status') return { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] };
				if (cmd === 'plugin:opener|open_url') options.openUrl?.();
				return null;
			}
		});
		if (process.env.SHELL_DEBUG) {
			page.on('console', (m) => console.log(`[page ${m.type()}] ${m.text()}`));
			page.on('requestfailed', (r) => console.log(`[failed] ${r.url()} ${r.failure()?.errorText}`));
		}
		if (mode === 'desktop') {
			await routeDesktopApi(context, service);
			if (options.signedIn !== false) token = await demoAppToken(context, service);
		} else if (options.signedIn !== false) await demoBrowserSignIn(context, service);
		const setLanguage = async (language: string) => {
			const r = await context.request.patch(`${service.origin}/api/accounts/me/`, {
				data: { language },
				headers: { 'x-session-token': token ?? '', 'x-desktop-version': '0.5.2' },
				ignoreHTTPSErrors: true
			});
			if (r.status() !== 200) throw new Error(`language: ${r.status()}`);
		};
		return { context, page, calls, origin: mode === 'desktop' ? site.origin : service.origin, setLanguage };
	}

	const shellReady = (page: Page) => page.waitForSelector('[data-slot="app-header"]', { timeout: 15000 });

	for (const mode of ['browser', 'desktop'] as const) {
		describe(mode, () => {
			it('shows the demo account’s data: name, profession, entries, badge and panel', async () => {
				const { context, page, origin } = await open(mode);
				await page.goto(`${origin}/dashboard`);
				await shellReady(page);
				await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
				expect(await page.getByTestId('user-profession').textContent()).toBe('Psychologist');
				expect((await page.locator('[data-nav]').allTextContents()).map((t) => t.trim())).toEqual(['Dashboard', 'Patients', 'Sessions', 'Settings']);
				expect(await page.locator('[data-nav="/dashboard"]').getAttribute('aria-current')).toBe('page');
				expect(await page.locator('[data-slot="nav-active-indicator"]').count()).toBe(1);
				expect(await page.getByTestId('notices-badge').textContent()).toBe('2');
				await page.getByTestId('notices-button').click();
				const panel = page.getByTestId('notices-panel');
				await panel.waitFor();
				expect(await panel.locator('[data-alert-type="mfa_setup_recommended"]').textContent()).toContain('Strengthen your account security');
				expect(await panel.getByTestId('notices-see-all').getAttribute('href')).toBe('/notices');
				await context.close();
			});

			it('redirects a visitor without a session to /auth/login', async () => {
				const { context, page, origin } = await open(mode, { signedIn: false });
				await page.goto(`${origin}/patients`);
				await page.waitForURL(`${origin}/auth/login`, { timeout: 15000 });
				await context.close();
			});
		});
	}

	it('a screenshot of the signed-in shell at 1280 × 800 in each language', async () => {
		mkdirSync(ARTIFACTS, { recursive: true });
		for (const language of ['en', 'fr'] as const) {
			const { context, page, origin, setLanguage } = await open('desktop', { locale: language === 'fr' ? 'fr-FR' : 'en-US' });
			await setLanguage(language);
			await page.goto(`${origin}/dashboard`);
			await shellReady(page);
			await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
			await page.evaluate(() => document.fonts.ready);
			await page.screenshot({ path: resolve(ARTIFACTS, `shell-1280x800-${language}.png`) });
			await context.close();
		}
	});
});
