// @vitest-environment node
// The signed-in shell against the local service, in a browser and in the fake desktop host.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { nodeModuleOf } from './build-nodes';
import { canRun, settled } from './harness';
import { openAccount, useServiceSite, type Mode, type OpenOptions, type Opened } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');

describe.skipIf(!canRun)('signed-in shell', () => {
	const env = useServiceSite();
	const service = { control: (method: string, path: string, body?: unknown) => env.service.control(method, path, body) };
	const open = (mode: Mode, options: OpenOptions = {}): Promise<Opened> => openAccount(env, mode, options);

	// The requests every run of the (app) load sends.
	const loadPaths = (mode: Mode) => [
		`/_allauth/${mode === 'desktop' ? 'app' : 'browser'}/v1/auth/session`,
		'/api/accounts/access/',
		'/api/accounts/me/',
		'/api/notices/',
		'/api/legal/status/'
	];
	const requestsSeen = async (): Promise<string[]> =>
		((await service.control('GET', 'log')).entries as Array<{ path: string }>).map((e) => e.path);

	const shellReady = (page: Page) => page.waitForSelector('[data-slot="app-header"]', { timeout: 15000 });

	for (const mode of ['browser', 'desktop'] as const) {
		describe(mode, () => {
			it('shows the demo account’s data: name, profession, entries, badge and panel', async () => {
				const { context, page, origin } = await open(mode);
				await page.goto(`${origin}/dashboard`);
				await shellReady(page);
				await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
				expect(await page.getByTestId('user-profession').textContent()).toBe('Psychologist');
				expect((await page.locator('[data-nav]').allTextContents()).map((t) => t.trim())).toEqual([
					'Dashboard',
					'Patients',
					'Sessions',
					'Settings'
				]);
				expect(await page.locator('[data-nav="/dashboard"]').getAttribute('aria-current')).toBe('page');
				expect(await page.locator('[data-slot="nav-active-indicator"]').count()).toBe(1);
				expect(await page.getByTestId('notices-badge').textContent()).toBe('2');
				await page.getByTestId('notices-button').click();
				const panel = page.getByTestId('notices-panel');
				await panel.waitFor();
				expect(await panel.locator('[data-alert-type="mfa_setup_recommended"]').textContent()).toContain(
					'Strengthen your account security'
				);
				// The badge's second notice is the welcome notification, which the panel does not list: it says so.
				expect(await panel.locator('[data-alert-type]').count()).toBe(1);
				expect(await panel.getByTestId('notices-unlisted').textContent()).toContain('1 more notification on the notifications page');
				expect(await panel.getByTestId('notices-see-all').getAttribute('href')).toBe('/notices');
				await context.close();
			});

			it('an operator account goes to the operator workspace', async () => {
				const operator = { email: `op-${mode}@nuvra.example`, password: 'operator-pass-1' };
				await service.control('POST', 'accounts/users', { ...operator, account_kind: 'operator' });
				const { context, page, origin } = await open(mode, { as: operator });
				const target = mode === 'desktop' ? `${origin}/auth/browser?returnTo=internal` : `${origin}/accounts/browser/internal/`;
				await page.goto(`${origin}/patients`);
				await page.waitForURL(target, { timeout: 15000 });
				await context.close();
			});

			it('a waiting referral invitation leads from /dashboard, and only from there, to /settings/referrals', async () => {
				const init = () => sessionStorage.setItem('nuvra_referral_invitation', '0f8fad5b-d9cb-469f-a165-70867728950e');
				const { context, page, origin } = await open(mode, { init });
				await page.goto(`${origin}/patients`);
				await page.waitForSelector('[data-page="/(app)/patients"]');
				await page.goto(`${origin}/dashboard`);
				await page.waitForURL(`${origin}/settings/referrals`, { timeout: 15000 });
				await context.close();
			});

			it('the session, the account, notices and legal status are read once per sign-in: moves between pages keep them, another account reads its own', async () => {
				const other = { email: `other-${mode}@nuvra.example`, password: 'other-pass-1234' };
				await service.control('POST', 'accounts/users', { ...other, verified: true, first_name: 'Grace', last_name: 'Hopper' });
				const { context, page, origin } = await open(mode);
				const reads = async () => (await requestsSeen()).filter((p) => loadPaths(mode).includes(p) && p !== loadPaths(mode)[0]);
				await page.goto(`${origin}/patients`);
				await shellReady(page);
				await service.control('DELETE', 'log');
				await page.locator('[data-nav="/sessions"]').click();
				await page.waitForSelector('[data-page="/(app)/sessions"]');
				expect(await page.locator('[data-nav="/sessions"]').getAttribute('aria-current')).toBe('page');
				expect(await page.locator('[data-nav="/patients"]').getAttribute('aria-current')).toBeNull();
				// A query-only change keeps them too.
				await page.locator('a[data-nav="/sessions"]').evaluate((a: HTMLAnchorElement) => (a.href = `${a.href}?page=2`));
				await page.locator('[data-nav="/sessions"]').click();
				await page.waitForURL(/page=2/);
				await page.locator('[data-nav="/patients"]').click();
				await page.waitForSelector('[data-page="/(app)/patients"]');
				expect(await reads()).toEqual([]);
				expect(await page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');

				// Signed out and in as another account in the same page: its own record and reads.
				await page.getByTestId('user-menu-trigger').click();
				await page.getByTestId('user-menu-logout').click();
				await page.waitForURL(`${origin}/auth/login`, { timeout: 15000 });
				await page.locator('#login-email').fill(other.email);
				await page.locator('#login-password').fill(other.password);
				await page.locator('#login-password').press('Enter');
				await shellReady(page);
				await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Grace Hopper');
				expect([...new Set(await reads())].sort()).toEqual(loadPaths(mode).slice(1).sort()); // the sign-in asks for access too
				await context.close();
			});

			it('postponing the reminder re-runs the load and the badge follows', async () => {
				const { context, page, origin } = await open(mode);
				await page.goto(`${origin}/notices`);
				await shellReady(page);
				expect(await page.getByTestId('notices-badge').textContent()).toBe('2');
				await page.getByTestId('snooze-alert').click();
				await expect.poll(() => page.getByTestId('notices-badge').textContent()).toBe('1');
				expect(await page.locator('[data-alert-type="mfa_setup_recommended"]').count()).toBe(0);
				expect(await page.locator('[data-notification]').count()).toBe(1);
				await context.close();
			});

			it('notices: "99+" above 99, no badge at 0, the empty panel, unknown alerts skipped', async () => {
				const { context, page, origin } = await open(mode);
				const badgeFor = async (total: number, alerts: Array<{ alert_type: string }> = []) => {
					await service.control('PUT', 'workspace/notices', { alerts, notifications: [], total_active_count: total });
					await page.goto(`${origin}/dashboard`);
					await shellReady(page);
					await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
					const badge = page.getByTestId('notices-badge');
					return (await badge.count()) ? badge.textContent() : null;
				};
				expect(await badgeFor(100)).toBe('99+');
				expect(await badgeFor(99)).toBe('99');
				expect(await badgeFor(1, [{ alert_type: 'unknown_kind' }])).toBe('1');
				await page.getByTestId('notices-button').click();
				await page.getByTestId('notices-panel').waitFor();
				expect(await page.getByTestId('notices-panel').locator('[data-alert-type]').count()).toBe(0);
				expect(await page.getByTestId('notices-unlisted').textContent()).toContain('1 more notification');
				expect(await page.getByTestId('notices-see-all').count()).toBe(1);
				expect(await badgeFor(0)).toBeNull();
				await page.getByTestId('notices-button').click();
				await page.getByTestId('notices-panel').waitFor();
				expect((await page.getByTestId('notices-panel').textContent())?.trim()).toBe('No notifications');
				await context.close();
			}, 45000);

			it('notices and legal status failing still give a shell, without badge', async () => {
				const { context, page, origin } = await open(mode);
				await service.control('POST', 'faults', {
					rules: [
						{ match: { path: '/api/notices/' }, action: { status: 500, json: { code: 'server_error' } } },
						{ match: { path: '/api/legal/status/' }, action: { reset: true } }
					]
				});
				await page.goto(`${origin}/dashboard`);
				await shellReady(page);
				await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
				expect(await page.getByTestId('notices-badge').count()).toBe(0);
				await context.close();
			});

			it('a sign-out the service does not confirm shows the alert; "Try again" signs out', async () => {
				const { context, page, origin } = await open(mode);
				await page.goto(`${origin}/dashboard`);
				await shellReady(page);
				await service.control('POST', 'faults', {
					match: { method: 'DELETE', pathPrefix: '/_allauth/' },
					times: 1,
					action: { status: 500, json: { status: 500 } }
				});
				await page.getByTestId('user-menu-trigger').click();
				await page.getByTestId('user-menu-logout').click();
				const alert = page.getByTestId('sign-out-failed');
				await alert.waitFor();
				expect(await alert.textContent()).toContain('Sign-out could not be confirmed. Please try again.');
				await alert.getByRole('button', { name: 'Try again' }).click();
				await page.waitForURL(`${origin}/auth/login`, { timeout: 15000 });
				await context.close();
			});

			it('the sidebar: cookie, Ctrl/Meta+B outside fields, the rail, and the drawer on a narrow window', async () => {
				const { context, page, origin } = await open(mode);
				await page.goto(`${origin}/dashboard`);
				await shellReady(page);
				const column = page.locator('[data-slot="sidebar"]').first();
				expect(await column.getAttribute('data-state')).toBe('expanded');
				// The user menu is named by the name and profession it shows, the initials left out,
				// and keeps that name on the rail, where only the initials show.
				const userMenu = page.getByRole('button', { name: 'Demo Nuvra Psychologist', exact: true });
				expect(await userMenu.count()).toBe(1);
				await page.keyboard.press('Control+b');
				await expect.poll(() => column.getAttribute('data-state')).toBe('collapsed');
				expect(await column.getAttribute('data-collapsible')).toBe('icon');
				expect(await userMenu.count()).toBe(1);
				const cookie = (await context.cookies(origin)).find((c) => c.name === 'sidebar:state');
				expect(cookie?.value).toBe('false');
				expect(cookie?.path).toBe('/');
				expect(Math.round((cookie?.expires ?? 0) - Date.now() / 1000)).toBeGreaterThan(604700);
				if (mode === 'desktop')
					expect(await page.evaluate(() => JSON.parse(localStorage.getItem('sidebar:state') ?? 'null')?.value)).toBe('false');
				// The rail names its entries in tooltips.
				await page.locator('[data-nav="/patients"]').hover();
				await expect.poll(() => page.locator('[data-slot="tooltip-content"]').textContent()).toBe('Patients');
				// A field keeps the shortcut.
				await page.evaluate(() => {
					const input = document.createElement('input');
					input.id = 'probe';
					document.querySelector('[data-slot="app-content"]')!.appendChild(input);
				});
				await page.focus('#probe');
				await page.keyboard.press('Control+b');
				await page.keyboard.press('Meta+b');
				expect(await column.getAttribute('data-state')).toBe('collapsed');
				await page.locator('body').click({ position: { x: 600, y: 400 } });
				await page.keyboard.press('Meta+b');
				await expect.poll(() => column.getAttribute('data-state')).toBe('expanded');
				// A reload keeps the choice.
				await page.keyboard.press('Control+b');
				await page.reload();
				await shellReady(page);
				expect(await page.locator('[data-slot="sidebar"]').first().getAttribute('data-state')).toBe('collapsed');
				// Narrow: the drawer, closed, and the shortcut opens it.
				await page.setViewportSize({ width: 900, height: 700 });
				await expect.poll(() => page.locator('[data-slot="sidebar"][data-mobile="true"]').count()).toBe(0);
				await page.keyboard.press('Control+b');
				const drawer = page.locator('[data-slot="sidebar"][data-mobile="true"]');
				await drawer.waitFor();
				expect(await drawer.getAttribute('role')).toBe('dialog');
				await page.keyboard.press('Escape');
				await expect.poll(() => drawer.count()).toBe(0);
				await page.setViewportSize({ width: 1280, height: 800 });
				await expect.poll(() => page.locator('[data-slot="sidebar"]').first().getAttribute('data-state')).toBe('collapsed');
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

	it('the code of the sidebar’s pages, and of a listed record, loads before any visit and without reading their data', async () => {
		const { context, page, origin } = await open('browser');
		const modules = new Set<string>();
		page.on('request', (request) => modules.add(new URL(request.url()).pathname));
		await page.goto(`${origin}/dashboard`);
		await shellReady(page);
		await service.control('DELETE', 'log');
		const sidebarPages = ['(app)/patients/+page.svelte', '(app)/sessions/+page.svelte', '(app)/settings/+page.svelte'].map(nodeModuleOf);
		await expect.poll(() => sidebarPages.filter((m) => !modules.has(m))).toEqual([]);
		// None of those pages' reads, nor the shell's own load, went with their code.
		const pageReads = (path: string) =>
			loadPaths('browser').includes(path) ||
			/^\/api\/(patients\/|v3\/sessions\/|accounts\/(professions|practice-profile|practice-context)\/|legal\/jurisdictions\/)/.test(path);
		expect((await requestsSeen()).filter(pageReads)).toEqual([]);
		// The patients list: a record's code, before any row is opened.
		const record = nodeModuleOf('(app)/patients/[id]/+page.svelte');
		expect(modules.has(record)).toBe(false);
		await page.locator('[data-nav="/patients"]').click();
		await page.waitForSelector('[data-page="/(app)/patients"] [data-patient]');
		await expect.poll(() => modules.has(record)).toBe(true);
		expect((await requestsSeen()).filter((p) => p.startsWith('/api/patients/') && p !== '/api/patients/')).toEqual([]);
		await context.close();
	});

	it('desktop: the help link opens the system browser once through the opener', async () => {
		let release: () => void = () => {};
		const opening = new Promise<void>((r) => (release = r));
		const { context, page, origin, calls } = await open('desktop', { openUrl: () => opening });
		await page.goto(`${origin}/dashboard`);
		await shellReady(page);
		const link = page.getByTestId('help-centre-link');
		expect(await link.getAttribute('href')).toBe('https://localhost:8443/en/help/');
		expect(await link.getAttribute('target')).toBe('_blank');
		const pages = context.pages().length;
		await link.click();
		await link.click({ button: 'middle' });
		await expect.poll(() => link.getAttribute('aria-busy')).toBe('true');
		release();
		await expect.poll(() => link.getAttribute('aria-busy')).toBe('false');
		await link.click({ button: 'middle' });
		await expect.poll(() => calls.filter((c) => c.cmd === 'plugin:opener|open_url').length).toBe(2);
		expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args)).toEqual([
			{ url: 'https://localhost:8443/en/help/' },
			{ url: 'https://localhost:8443/en/help/' }
		]);
		expect(context.pages().length).toBe(pages);
		await context.close();
	});

	it('desktop: with no browser to open, the toast says so and holds the address to copy; a refused address keeps the retry toast', async () => {
		for (const { failure, text, address } of [
			{ failure: 'Operation not supported', text: 'No browser could be opened on this computer.', address: true },
			{ failure: 'Not allowed to open url https://localhost:8443/en/help/', text: 'Unable to open the help centre.', address: false }
		]) {
			const { context, page, origin } = await open('desktop', { openUrl: () => Promise.reject(failure) });
			await page.goto(`${origin}/dashboard`);
			await shellReady(page);
			await page.getByTestId('help-centre-link').click();
			const toast = page.locator('[data-sonner-toast]').filter({ hasText: text });
			await toast.waitFor();
			expect((await toast.textContent())?.includes('https://localhost:8443/en/help/')).toBe(address);
			await context.close();
		}
	});

	it('browser: the help link is a plain new-tab link on the page’s origin, in the current language', async () => {
		const { context, page, origin } = await open('browser');
		await page.goto(`${origin}/dashboard`);
		await shellReady(page);
		const link = page.getByTestId('help-centre-link');
		expect(await link.getAttribute('href')).toBe(`${origin}/en/help/`);
		expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
		const popup = context.waitForEvent('page');
		await link.click();
		expect((await popup).url()).toBe(`${origin}/en/help/`);
		await context.close();
	});

	it('screenshots of the signed-in shell in each language: 1280 × 800, notices page and panel, user menu, dark, narrow drawer', async () => {
		mkdirSync(ARTIFACTS, { recursive: true });
		const shot = (page: Page, name: string) => page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) });
		for (const language of ['en', 'fr'] as const) {
			const { context, page, origin, setLanguage } = await open('desktop', { locale: language === 'fr' ? 'fr-FR' : 'en-US' });
			await setLanguage(language);
			await page.goto(`${origin}/dashboard`);
			await shellReady(page);
			await expect.poll(() => page.getByTestId('user-display-name').textContent()).toBe('Demo Nuvra');
			await page.evaluate(() => document.fonts.ready);
			await shot(page, `shell-1280x800-${language}`);
			await page.getByTestId('notices-button').click();
			await page.getByTestId('notices-panel').waitFor();
			await shot(page, `shell-notices-panel-${language}`);
			await page.keyboard.press('Escape');
			await page.getByTestId('user-menu-trigger').click();
			await page.getByTestId('user-menu-logout').waitFor();
			await shot(page, `shell-user-menu-${language}`);
			await page.keyboard.press('Escape');
			await page.locator('[data-nav="/dashboard"]').evaluate((a: HTMLAnchorElement) => a.blur());
			await page.goto(`${origin}/notices`);
			await page.waitForSelector('[data-page="/(app)/notices"]');
			await page.locator('[data-notification]').first().waitFor();
			await shot(page, `notices-page-${language}`);
			await page.evaluate(() => document.documentElement.classList.add('dark'));
			// Controls animate their colours: let the change of theme settle first.
			await settled(page);
			await shot(page, `notices-page-dark-${language}`);
			await page.evaluate(() => document.documentElement.classList.remove('dark'));
			await page.keyboard.press('Control+b');
			await expect.poll(() => page.locator('[data-slot="sidebar"]').first().getAttribute('data-state')).toBe('collapsed');
			await settled(page);
			await shot(page, `shell-rail-${language}`);
			await page.setViewportSize({ width: 900, height: 700 });
			await page.getByRole('button', { name: language === 'fr' ? 'Afficher ou masquer la barre latérale' : 'Toggle Sidebar' }).click();
			await page.locator('[data-slot="sidebar"][data-mobile="true"]').waitFor();
			await settled(page);
			await shot(page, `shell-drawer-900x700-${language}`);
			await context.close();
		}
	}, 60000);
});
