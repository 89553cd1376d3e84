// @vitest-environment node
// The front end against the local fake service in Chromium: the desktop flavour (a fake
// desktop host; the compiled API origin https://localhost:8443 is mapped to this run's fake
// service) and the browser flavour (the build served by the fake service itself).
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { BUILD, canRun, launch, openPage, serveBuild, settled, type Launched, type Site } from './harness';

const SHOTS = process.env.NUVRA_SCREENSHOTS;
const servicePath = resolve(process.cwd(), '../fake-service/src/server.mjs');

interface Running {
	origin: string;
	port: number;
	service: { accounts: { demo: { email: string; password: string } } };
	close(): Promise<void>;
}
interface LogEntry {
	method: string;
	path: string;
	endpoint: string;
	status: number;
	rawHeaders: [string, string][];
	json?: unknown;
}

const header = (entry: LogEntry, name: string) => entry.rawHeaders.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];

describe.skipIf(!canRun)('front end against the fake service', () => {
	let fake: Running;
	let site: Site;
	let chromium: Launched;

	const control = async (method: string, path: string, body?: unknown) => {
		const response = await fetch(`${fake.origin}/__control/${path}`, {
			method,
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		return response.json();
	};
	const log = async (): Promise<LogEntry[]> => (await control('GET', 'log')).entries;
	const fault = (endpoint: string, action: Record<string, unknown>) => control('POST', 'faults', { match: { endpoint }, times: 1, action });
	const shot = async (page: Page, name: string) => {
		if (!SHOTS) return;
		mkdirSync(SHOTS, { recursive: true });
		await settled(page);
		await page.screenshot({ path: `${SHOTS}/${name}.png` });
	};

	beforeAll(async () => {
		process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0'; // the control API from node; the fake's test CA
		const { startFakeService } = await import(/* @vite-ignore */ servicePath);
		site = await serveBuild({ connectSrc: ['https://localhost:8443'] });
		fake = await startFakeService({
			port: 0,
			webRoot: BUILD,
			appOrigins: [site.origin],
			tlsDir: join(tmpdir(), `nuvra-fake-service-test-tls-${process.getuid?.() ?? 0}`)
		});
		chromium = await launch([`--host-resolver-rules=MAP localhost:8443 127.0.0.1:${fake.port}`]);
	}, 60000);
	afterAll(async () => {
		await chromium?.close();
		await fake?.close();
		await site?.close();
	});
	beforeEach(async () => {
		await control('POST', 'reset');
		await control('PUT', 'cors', { origins: [site.origin] });
	});

	// A fake desktop host: an in-memory keyring, the native revocations, install status, updater.
	function desktopHost(options: { keyring?: string | null; install?: Record<string, unknown> } = {}) {
		const state = { keyring: options.keyring ?? null, calls: [] as { cmd: string; args: any }[] };
		const answer = (cmd: string, args: any) => {
			state.calls.push({ cmd, args });
			switch (cmd) {
				case 'plugin:session-store|session_credentials_load':
					return state.keyring;
				case 'plugin:session-store|session_credentials_store':
					state.keyring = args.token ?? null;
					return null;
				case 'get_install_location_status':
					return options.install ?? { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] };
				default:
					return null;
			}
		};
		return { state, answer };
	}

	async function signIn(page: Page) {
		const demo = fake.service.accounts.demo;
		await page.locator('#login-email').fill(demo.email);
		await page.locator('#login-password').fill(demo.password);
		await page.locator('button[type="submit"]').click();
	}

	async function demoToken(): Promise<string> {
		const demo = fake.service.accounts.demo;
		const r = await fetch(`${fake.origin}/_allauth/app/v1/auth/login`, {
			method: 'POST',
			headers: { 'content-type': 'application/json' },
			body: JSON.stringify(demo)
		});
		return (await r.json()).meta.session_token;
	}

	it('desktop: signs in with the demo account; requests carry the token and version, never a cookie', async () => {
		const host = desktopHost();
		const { context, page, violations } = await openPage(chromium, { desktop: true, answer: host.answer });
		await page.goto(`${site.origin}/auth/login`);
		await page.locator('#login-email').waitFor();
		await shot(page, 'login-en');
		await signIn(page);
		await page.waitForURL(`${site.origin}/dashboard`);
		const entries = await log();
		const login = entries.find((e) => e.endpoint === 'login')!;
		expect(login.status).toBe(200);
		expect(header(login, 'x-desktop-version')).toMatch(/^\d+\.\d+\.\d+$/);
		const token = host.state.keyring;
		expect(token).toMatch(/.{20,}/);
		const access = entries.find((e) => e.endpoint === 'getAccountAccess')!;
		expect(access.status).toBe(200);
		expect(header(access, 'x-session-token')).toBe(token);
		expect(header(access, 'x-desktop-version')).toMatch(/^\d+\.\d+\.\d+$/);
		for (const e of entries.filter((x) => x.path.startsWith('/api/') || x.path.startsWith('/_allauth/')))
			expect(header(e, 'cookie'), `${e.method} ${e.path}`).toBeUndefined();
		// Revocation before the keyring write; both native paths.
		const order = host.state.calls.map((c) => c.cmd).filter((c) => /clear|credentials_store/.test(c));
		expect(order.slice(0, 3).sort()).toEqual(
			['audio_v3_delivery_clear', 'plugin:session-store|session_credentials_store', 'recording_native_sync_clear'].sort()
		);
		expect(order[2]).toBe('plugin:session-store|session_credentials_store');
		expect((await control('GET', 'violations')).violations).toEqual([]);
		expect(violations).toEqual([]);
		await context.close();
	}, 60000);

	it('desktop: a 401 signs out locally and leads to the sign-in page with the expiry notice', async () => {
		const host = desktopHost({ keyring: await demoToken() });
		await fault('getAccountAccess', { status: 401, json: { code: 'not_authenticated', message: 'Session expired.' } });
		const { context, page } = await openPage(chromium, { desktop: true, answer: host.answer });
		await page.goto(`${site.origin}/auth/login`);
		await page.waitForURL(/\/auth\/login\?reason=session-expired$/);
		await page.locator('[data-testid="session-expired"]').waitFor();
		expect(host.state.keyring).toBeNull();
		await shot(page, 'login-session-expired-en');
		await context.close();
	}, 60000);

	it('desktop: a 426 leads to the upgrade page; during a capture it waits on the capture page until the capture ends', async () => {
		const host = desktopHost();
		await fault('getAccountAccess', {
			status: 426,
			json: { code: 'desktop_upgrade_required', current_version: '0.5.2', min_supported_version: '0.6.0' }
		});
		const { context, page } = await openPage(chromium, { desktop: true, answer: host.answer });
		await context.addInitScript(() => {
			(window as unknown as { __nuvraTestHooks: object }).__nuvraTestHooks = {};
		});
		await page.goto(`${site.origin}/auth/login`);
		await page.locator('#login-email').waitFor();
		await page.evaluate(() => {
			const hooks = (window as any).__nuvraTestHooks;
			hooks.capture.publishV3({ status: 'recording', hasActiveCapture: true, sessionUuid: 's-1' });
		});
		await signIn(page);
		await page.waitForURL(`${site.origin}/sessions-v3/s-1`);
		await page.getByText('Some actions are paused until the current capture ends.').waitFor();
		await shot(page, 'upgrade-deferred-en');
		await page.evaluate(() =>
			(window as any).__nuvraTestHooks.capture.publishV3({ status: 'idle', hasActiveCapture: false, sessionUuid: null })
		);
		await page.waitForURL(`${site.origin}/desktop-upgrade`);
		await context.close();

		// Without a capture the same answer goes straight there.
		await control('POST', 'reset');
		await control('PUT', 'cors', { origins: [site.origin] });
		await fault('getAccountAccess', { status: 426, text: 'Upgrade Required' });
		const second = await openPage(chromium, { desktop: true, answer: desktopHost().answer });
		await second.page.goto(`${site.origin}/auth/login`);
		await signIn(second.page);
		await second.page.waitForURL(`${site.origin}/desktop-upgrade`);
		await second.context.close();
	}, 90000);

	it('desktop: a version policy above ours sends the first load to the upgrade page; a browser is not gated', async () => {
		await control('PUT', 'version-policy', { min_supported_version: '99.0.0' });
		const { context, page } = await openPage(chromium, { desktop: true, answer: desktopHost().answer });
		await page.goto(`${site.origin}/`);
		await page.waitForURL(`${site.origin}/desktop-upgrade`);
		await page.goto(`${site.origin}/patients`);
		await page.waitForURL(`${site.origin}/desktop-upgrade`);
		await context.close();
		const browser = await openPage(chromium);
		await browser.page.goto(`${fake.origin}/auth/login`);
		await browser.page.locator('#login-email').waitFor();
		expect(new URL(browser.page.url()).pathname).toBe('/auth/login');
		await browser.context.close();
	}, 60000);

	it.each(['en', 'fr'])(
		'desktop: an unsupported install location blocks, with no update check (%s)',
		async (language) => {
			const host = desktopHost({
				install: { isSupported: false, isDebugBuild: false, platform: 'linux', reasonCodes: ['linux_folder_not_writable'] }
			});
			const { context, page } = await openPage(chromium, { desktop: true, answer: host.answer, storage: { nuvra_locale: language } });
			await page.goto(`${site.origin}/auth/login`);
			await page.locator('[data-testid="install-location-guard"]').waitFor();
			await page.waitForTimeout(1500);
			expect(host.state.calls.some((c) => c.cmd === 'plugin:updater|check')).toBe(false);
			// Nothing behind the block takes focus.
			expect(await page.locator('[data-layout="root"]').evaluate((el) => (el as HTMLElement).inert)).toBe(true);
			await shot(page, `install-block-${language}`);
			if (language === 'fr')
				expect(await page.locator('[data-testid="install-location-guard"] h1').textContent()).toBe(
					"Nuvra n'est pas lancé depuis un emplacement pris en charge"
				);
			// A Linux user is told what works here (the package, or a folder of their own), not
			// about an Applications folder or a disk image.
			const guard = (await page.locator('[data-testid="install-location-guard"]').textContent()) ?? '';
			expect(guard).toContain('(.deb)');
			expect(guard).toContain('~/.local/share/nuvra');
			expect(guard).not.toMatch(/Applications|DMG/);
			await context.close();
		},
		60000
	);

	it('desktop: a supported location runs one forced update check', async () => {
		const host = desktopHost();
		const { context, page } = await openPage(chromium, { desktop: true, answer: host.answer });
		await page.goto(`${site.origin}/auth/login`);
		await expect.poll(() => host.state.calls.filter((c) => c.cmd === 'plugin:updater|check').length, { timeout: 10000 }).toBe(1);
		expect(await page.locator('[data-testid="install-location-guard"]').count()).toBe(0);
		await context.close();
	}, 60000);

	it('browser: signs in with the session cookie; writes carry the CSRF header; activity is reported once for two clicks', async () => {
		const { context, page } = await openPage(chromium, { locale: 'fr-FR' });
		await page.goto(`${fake.origin}/auth/login`);
		await page.locator('#login-email').waitFor();
		await shot(page, 'login-fr');
		await signIn(page);
		await page.waitForURL(`${fake.origin}/dashboard`);
		await page.mouse.click(640, 400);
		await page.mouse.click(600, 300);
		await expect.poll(async () => (await control('GET', 'accounts/activity')).activity.length).toBe(1);
		await page.waitForTimeout(500);
		expect((await control('GET', 'accounts/activity')).activity).toHaveLength(1);
		const entries = await log();
		const login = entries.find((e) => e.endpoint === 'login')!;
		const csrf = /csrftoken=([^;]+)/.exec(header(login, 'cookie') ?? '')?.[1];
		expect(csrf).toBeTruthy();
		expect(header(login, 'x-csrftoken')).toBe(csrf);
		expect(header(login, 'x-session-token')).toBeUndefined();
		const activity = entries.find((e) => e.endpoint === 'reportSessionActivity')!;
		expect(activity.status).toBe(204);
		expect(header(activity, 'x-csrftoken')).toBe(csrf);
		expect(header(activity, 'cookie')).toMatch(/sessionid=/);
		expect((await control('GET', 'violations')).violations).toEqual([]);
		await context.close();
	}, 60000);
});
