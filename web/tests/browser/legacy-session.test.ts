// @vitest-environment node
// The earlier path's session page in the fake desktop host against the local service: the
// engine's native back end drives a capture the host answers for (its status counts audio as
// time passes), the page follows it live and after the stop, the shell's bar follows it on
// other pages, and a start the host refuses ends in the toast for its reason.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun } from './harness';
import { legacyNativeHost, type LegacyNativeHost } from './legacy-native-host';
import { openAccount, useServiceSite } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts/legacy-session');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';

const TEXTS = {
	en: { start: 'Start', stop: 'Stop', added: 'Capture added', active: 'Active', bar: 'Capture in progress', back: 'Back to session', title: 'Consultation — Margot Lemaire', none: 'No capture yet for this session.' },
	fr: { start: 'Démarrer', stop: 'Arrêter', added: 'Capture ajoutée', active: 'Active', bar: 'Capture en cours', back: 'Retour à la session', title: 'Consultation — Margot Lemaire', none: 'Aucune capture pour cette session pour le moment.' }
} as const;
type Language = keyof typeof TEXTS;

describe.skipIf(!canRun)('legacy session page in Chromium', { timeout: 120_000 }, () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);

	async function newSession(fields: Record<string, unknown> = {}): Promise<string> {
		const made = await control('POST', 'clinical/sessions', { fields: { patient_uuid: PATIENT, title: 'Legacy session', notes: '', ...fields } });
		return made.uuid;
	}

	async function openSession(uuid: string, host: LegacyNativeHost, language: Language = 'en') {
		const opened = await openAccount(env, 'desktop', { locale: language === 'fr' ? 'fr-FR' : 'en-US', answer: (cmd, args) => host.answer(cmd, args) });
		if (language === 'fr') await opened.setLanguage('fr');
		opened.page.setDefaultTimeout(15_000);
		await opened.page.goto(`${opened.origin}/sessions/${uuid}`);
		await opened.page.waitForSelector('[data-page="/(app)/sessions/[id]"]', { timeout: 30_000 });
		await opened.page.waitForSelector('[data-testid="legacy-session-notes"] .ProseMirror');
		return opened;
	}

	async function shoot(page: Page, name: string) {
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.evaluate(() => document.fonts.ready);
		await page.waitForTimeout(400);
		await page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) });
	}

	for (const language of ['en', 'fr'] as const) {
		it(`start, the live capture, stop: the capture is delivered to the session, and the bar follows it elsewhere (${language})`, async () => {
			const t = TEXTS[language];
			const uuid = await newSession();
			const host = legacyNativeHost();
			const { context, page } = await openSession(uuid, host, language);
			expect(await page.getByTestId('legacy-session-title').textContent()).toBe(t.title);
			await page.getByText(t.none).waitFor();
			await shoot(page, `page-idle-${language}`);

			await page.getByTestId('legacy-capture-start').click();
			const live = page.getByTestId('legacy-capture-live');
			await live.waitFor();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="recording"]').waitFor();
			// The native status counts audio as it comes: the card's clock moves.
			await expect.poll(() => page.getByTestId('legacy-capture-elapsed').textContent(), { timeout: 10_000 }).toMatch(/^0 min [2-9] s$/);
			expect(await live.getAttribute('data-badge')).toBe('live');
			expect(host.powerHeld).toBe(true);
			expect(host.calls).toContain('recording_native_sync_configure');
			await shoot(page, `page-recording-${language}`);

			// The bar on another page, back to the session, where it hides.
			await page.locator('a[href="/dashboard"]').first().click();
			await page.waitForSelector('[data-page="/(app)/dashboard"]');
			const bar = page.getByTestId('recording-status-bar-v1');
			await bar.waitFor();
			expect(await page.getByTestId('recording-status-bar-v1-title').textContent()).toBe(t.bar);
			await expect.poll(() => page.getByTestId('recording-status-bar-v1-detail').textContent()).toMatch(/^0:\d\d · Desk microphone$/);
			await shoot(page, `bar-${language}`);
			await page.getByTestId('recording-status-bar-v1-back').click();
			await page.waitForSelector('[data-page="/(app)/sessions/[id]"]');
			await live.waitFor();
			expect(await bar.count()).toBe(0);

			await page.getByTestId('legacy-capture-stop').click();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="done"]').waitFor();
			await page.getByText(t.added, { exact: true }).waitFor();
			expect(await live.count()).toBe(0);
			expect(host.powerHeld).toBe(false);
			expect(await page.getByTestId('legacy-capture-start').isEnabled()).toBe(true);
			await shoot(page, `page-after-${language}`);
			await context.close();
		});
	}

	it('the service sees the page as the owner: create, confirm, heartbeats, then the stop with the native store count', async () => {
		const uuid = await newSession();
		const host = legacyNativeHost();
		const { context, page } = await openSession(uuid, host);
		await page.getByTestId('legacy-capture-start').click();
		await page.getByTestId('legacy-capture-live').waitFor();
		const recordingUuid = await page.locator('[data-testid="legacy-capture-rows"] [data-capture]').first().getAttribute('data-capture');
		// One heartbeat comes every 5 s.
		await expect.poll(async () => (await control('GET', `legacy-recordings/${recordingUuid}`)).heartbeats, { timeout: 12_000 }).toBeGreaterThan(0);
		await page.getByTestId('legacy-capture-stop').click();
		await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="done"]').waitFor();
		const view = await control('GET', `legacy-recordings/${recordingUuid}`);
		expect(view.session_uuid).toBe(uuid);
		expect(view.stop_counts).toEqual([0]);
		expect(view.owner_refusals).toBe(0);
		// The local record was closed by the capture and removed once nothing was left to send
		// (the page may show the service's answer a moment before).
		await expect.poll(() => host.recordings.has(recordingUuid!)).toBe(false);
		await context.close();
	});

	const refusals: Array<[string, string, string, string]> = [
		['the power assertion is refused', 'recording_power_acquire', 'Power assertion failed.', 'Nuvra cannot prevent this computer from sleeping. The capture was not started.'],
		['the microphone cannot be opened', 'recording_native_capture_start', 'Invalid native input device id: pulse:gone', 'Unable to access the microphone. Please check your permissions.'],
		['the capture fails for another reason', 'recording_native_capture_start', 'Native capture worker could not start.', 'Could not start the capture.']
	];
	for (const [name, cmd, error, toast] of refusals) {
		it(`a start refused because ${name}: its toast, the service recording cancelled, the page ready to start again`, async () => {
			const uuid = await newSession();
			const host = legacyNativeHost();
			host.fail(cmd, error);
			const { context, page } = await openSession(uuid, host);
			await page.getByTestId('legacy-capture-start').click();
			await page.getByText(toast, { exact: true }).waitFor();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="cancelled"]').waitFor();
			expect(await page.getByTestId('legacy-capture-start').isEnabled()).toBe(true);
			expect(host.powerHeld).toBe(false);
			expect(await page.getByTestId('legacy-capture-live').count()).toBe(0);
			await context.close();
		});
	}
});
