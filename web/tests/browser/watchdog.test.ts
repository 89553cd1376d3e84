// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { canRun, openPage, useChromiumSite } from './harness';

const panelTexts = JSON.parse(readFileSync(resolve(process.cwd(), 'tests/unit/boot/panel-texts.json'), 'utf8')) as [string, string][];

const T0 = Date.UTC(2026, 0, 1);
describe.skipIf(!canRun)('start-up watchdog in Chromium', () => {
	const env = useChromiumSite();

	it('a healthy start marks the boot ready long before 12 s: no panel ever', async () => {
		const { context, page, violations } = await openPage(env.chromium, { desktop: true });
		await page.clock.install();
		const started = Date.now();
		await page.goto(`${env.site.origin}/auth/login`);
		await page.waitForSelector('[data-page="/auth/login"]');
		const mountedAfter = Date.now() - started;
		await page.clock.fastForward(20000);
		expect(await page.locator('#nuvra-boot-fallback').count()).toBe(0);
		expect(mountedAfter).toBeLessThan(12000);
		expect(violations).toEqual([]);
		await context.close();
	}, 30000);

	it('prints how long a healthy start takes to its ready mark', async () => {
		const { context, page } = await openPage(env.chromium, { desktop: true });
		await page.goto(`${env.site.origin}/dashboard`);
		await page.waitForFunction(() => performance.getEntriesByName('nuvra-boot-ready').length === 1);
		const mark = await page.evaluate(() => performance.getEntriesByName('nuvra-boot-ready')[0].startTime);
		console.log(`boot ready mark at ${Math.round(mark)} ms after navigation start (watchdog: 12000 ms)`);
		expect(mark).toBeGreaterThan(0);
		await context.close();
	}, 30000);

	const variants: Array<{ name: string; storage: Record<string, string>; lang: 0 | 1; dark: boolean }> = [
		{ name: 'English, light', storage: { nuvra_locale: 'en', nuvra_theme: 'light' }, lang: 0, dark: false },
		{ name: 'French, dark', storage: { nuvra_locale: 'fr', nuvra_theme: 'dark' }, lang: 1, dark: true }
	];
	for (const v of variants)
		it(`a client that never starts gets the panel at 12 s, over everything (${v.name})`, async () => {
			const { context, page, violations } = await openPage(env.chromium, { desktop: true, storage: v.storage });
			await page.route('**/_app/immutable/entry/start.*.js', (route) => route.fulfill({ status: 500, body: '' }));
			// A paused clock: only the test moves time, however slow the machine is.
			await page.clock.install({ time: T0 });
			await page.clock.pauseAt(T0 + 1000);
			await page.goto(`${env.site.origin}/dashboard`);
			await page.clock.fastForward(11000);
			expect(await page.locator('#nuvra-boot-fallback').count()).toBe(0);
			await page.clock.fastForward(1500);
			const panel = page.locator('#nuvra-boot-fallback');
			await panel.waitFor();
			expect(await panel.locator('h1').textContent()).toBe(panelTexts[0][v.lang]);
			expect(await panel.locator('p').first().textContent()).toBe(panelTexts[1][v.lang]);
			expect(await panel.locator('a').textContent()).toBe(panelTexts[2][v.lang]);
			const style = await panel.evaluate((el) => {
				const s = getComputedStyle(el);
				return {
					z: s.zIndex,
					position: s.position,
					bg: s.backgroundColor,
					covers: el.getBoundingClientRect().width >= window.innerWidth - 20 && el.getBoundingClientRect().height >= window.innerHeight - 1
				};
			});
			expect(style).toMatchObject({
				z: '2147483647',
				position: 'fixed',
				bg: v.dark ? 'rgb(10, 10, 10)' : 'rgb(255, 255, 255)',
				covers: true
			});
			expect(violations).toEqual([]);
			await context.close();
		}, 30000);

	it('a reporting configuration error stops the client entry and the panel shows at 12 s', async () => {
		const { context, page } = await openPage(env.chromium, { desktop: true });
		const errors: string[] = [];
		page.on('pageerror', (e) => errors.push(e.message));
		await page.route('**/_app/env.js', (route) =>
			route.fulfill({
				contentType: 'text/javascript',
				body: 'export const env={PUBLIC_SENTRY_DSN:"https://0123456789abcdef0123456789abcdef@ingest.reports.example/1",PUBLIC_SENTRY_ENVIRONMENT:""}'
			})
		);
		await page.clock.install({ time: T0 });
		await page.clock.pauseAt(T0 + 1000);
		await page.goto(`${env.site.origin}/dashboard`);
		await expect.poll(() => errors.join('\n')).toContain('PUBLIC_SENTRY_DSN is set but PUBLIC_SENTRY_ENVIRONMENT is missing.');
		expect(await page.locator('[data-page]').count()).toBe(0);
		await page.clock.fastForward(12000);
		await page.locator('#nuvra-boot-fallback').waitFor();
		await context.close();
	}, 30000);

	it('a very late mount removes the panel', async () => {
		const { context, page } = await openPage(env.chromium, { desktop: true });
		let release!: () => void;
		const held = new Promise<void>((r) => (release = r));
		await page.route('**/_app/immutable/entry/app.*.js', async (route) => {
			await held;
			await route.continue();
		});
		await page.clock.install();
		await page.goto(`${env.site.origin}/auth/login`, { waitUntil: 'commit' });
		await page.waitForFunction(() => typeof window.__nuvraMarkBootReady === 'function');
		await page.clock.fastForward(20000);
		await page.locator('#nuvra-boot-fallback').waitFor();
		release();
		await page.waitForSelector('[data-page="/auth/login"]');
		await page.clock.runFor(100);
		expect(await page.locator('#nuvra-boot-fallback').count()).toBe(0);
		await context.close();
	}, 30000);

	it('in a plain browser there is no watchdog at all', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.route('**/_app/immutable/entry/start.*.js', (route) => route.fulfill({ status: 500, body: '' }));
		await page.clock.install();
		await page.goto(`${env.site.origin}/dashboard`);
		await page.clock.fastForward(30000);
		expect(await page.locator('#nuvra-boot-fallback').count()).toBe(0);
		expect(await page.evaluate(() => typeof window.__nuvraMarkBootReady)).toBe('undefined');
		await context.close();
	}, 30000);

	it('the theme applies before the stylesheet: a dark system with nothing stored boots dark', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.emulateMedia({ colorScheme: 'dark' });
		await page.route('**/*.css', (route) => route.abort());
		await page.goto(`${env.site.origin}/dashboard`, { waitUntil: 'commit' });
		await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
		expect(await page.evaluate(() => [localStorage.getItem('nuvra_theme'), document.documentElement.style.colorScheme])).toEqual([
			'system',
			'dark'
		]);
		await page.emulateMedia({ colorScheme: 'light' });
		await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
		await context.close();
	}, 30000);
});
