// @vitest-environment node
// The session page against the local service: the polling schedule as the service moves a
// report along, generation with its progress panel, the editors' saves and the export's flush,
// the title, delete with its conflict, and the capture rows as a delivered capture finalizes.
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, runForRead, settled } from './harness';
import { BROWSER_HEADERS, openAccount, useMicrophoneSite, useServiceSite, type OpenOptions } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const SEEDED = '5e551000-0000-4000-8000-000000000001';

interface LogEntry {
	endpoint: string;
	method: string;
	path: string;
	json?: any;
	status?: number;
	seq: number;
}

describe.skipIf(!canRun)('session page in Chromium', { timeout: 90_000 }, () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);
	const log = async (endpoint?: string): Promise<LogEntry[]> =>
		(await control('GET', `log${endpoint ? `?endpoint=${endpoint}` : ''}`)).entries;
	const detailReads = async (uuid: string) => (await log('getSessionV3')).filter((e) => e.path === `/api/v3/sessions/${uuid}/`).length;

	/** A session of the fixed patient, with the given stored fields. */
	async function newSession(fields: Record<string, unknown> = {}): Promise<string> {
		const made = await control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Tuesday follow-up', notes: '', report_status: 'none', can_generate_report: false, ...fields }
		});
		return made.uuid;
	}

	async function openSession(uuid: string, options: OpenOptions & { clock?: boolean } = {}) {
		const opened = await openAccount(env, 'browser', { viewport: { width: 1280, height: 800 }, ...options });
		opened.page.setDefaultTimeout(10_000);
		if (options.clock) await opened.page.clock.install();
		await opened.page.goto(`${opened.origin}/sessions-v3/${uuid}`);
		await opened.page.waitForSelector('[data-page="/(app)/sessions-v3/[uuid]"]', { timeout: 20_000 });
		await opened.page.waitForSelector('[data-testid="session-notes"] .ProseMirror');
		return opened;
	}
	const editor = (page: Page, scope: string) => page.locator(`${scope} .ProseMirror`).first();
	async function typeAtEnd(page: Page, scope: string, text: string) {
		await editor(page, scope).click();
		await page.keyboard.press('Control+End');
		await page.keyboard.type(text);
	}

	async function shoot(page: Page, name: string) {
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.evaluate(() => document.fonts.ready);
		await settled(page);
		await page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`), fullPage: true });
	}

	it('polls every 15 s while the service may generate, every 1.5 s once it does, and stops with the report, which then shows', async () => {
		await control('PUT', 'clinical/generation', { processingPolls: 3 });
		const uuid = await newSession({ notes: 'Discussed the sleep diary.', can_generate_report: true });
		const { context, page } = await openSession(uuid, { clock: true });
		expect(await page.getByTestId('session-report').getAttribute('data-availability')).toBe('auto-generation');
		await page.getByTestId('report-about').click();
		await page
			.getByText('Otherwise, a report is generated automatically about 10 min after the last change, if the session stays inactive.')
			.waitFor();
		await page.keyboard.press('Escape');
		// Stop the page's time; from then on it moves only when told.
		await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
		const loadReads = await detailReads(uuid);
		for (let i = 1; i <= 2; i++) {
			await runForRead(page, 15_000, `/api/v3/sessions/${uuid}/`);
			await expect.poll(() => detailReads(uuid)).toBe(loadReads + i);
		}
		await page.waitForTimeout(300);
		expect(await detailReads(uuid)).toBe(loadReads + 2);

		await page.getByTestId('report-generate').click();
		await page.getByTestId('report-progress').waitFor();
		expect((await log('generateSessionV3Report')).map((e) => e.status)).toEqual([200]);
		const before = await detailReads(uuid);
		// Fast polling: one read every 1.5 s until the third read finds the report ready.
		for (let i = 1; i <= 3; i++) {
			await runForRead(page, 1_500, `/api/v3/sessions/${uuid}/`);
			await expect.poll(() => detailReads(uuid)).toBe(before + i);
		}
		await page.locator('[data-report-section="concise_summary"] .ProseMirror').waitFor();
		expect(await page.getByTestId('session-report').getAttribute('data-report-status')).toBe('ready');
		expect(await page.locator('[data-report-section]').count()).toBe(3);
		await page.clock.runFor(60_000);
		await page.waitForTimeout(300);
		expect(await detailReads(uuid)).toBe(before + 3);
		await context.close();
	});

	it('the progress panel: steps cycle every 10 s, the step list, tips; the slow line after 2 minutes', async () => {
		await control('PUT', 'clinical/generation', { outcome: 'stuck' });
		const uuid = await newSession({ notes: 'Notes', report_status: 'processing' });
		const { context, page } = await openSession(uuid, { clock: true });
		const panel = page.getByTestId('report-progress');
		expect(await panel.getAttribute('data-step')).toBe('anonymizing');
		await page.clock.runFor(10_000);
		await expect.poll(() => panel.getAttribute('data-step')).toBe('securing');
		await page.getByTestId('report-progress-steps-toggle').click();
		expect(await page.getByTestId('report-progress-steps').locator('li').allTextContents()).toEqual([
			'1. Anonymization',
			'2. Encryption and enhanced data security',
			'3. Session report generation'
		]);
		expect(await page.getByTestId('report-progress-steps').locator('[aria-current="step"]').textContent()).toBe(
			'2. Encryption and enhanced data security'
		);
		const tip = async () => page.getByTestId('report-progress-tip').locator('p').nth(1).textContent();
		const first = await tip();
		await page.getByRole('button', { name: 'Show the next tip' }).click();
		await page.clock.runFor(400);
		// The tips cross-fade; the animation runs on the browser's own time, not the paused
		// clock, so on a loaded machine the new tip can take longer than a poll's default second.
		await expect.poll(tip, { timeout: 10_000 }).not.toBe(first);
		expect(await page.getByTestId('report-progress-status').count()).toBe(0);
		await page.clock.runFor(110_000);
		await page.getByText('Preparation is taking a little longer. Your session report will appear here as soon as it is ready.').waitFor();
		await context.close();
	});

	it('a report section and the notes save once each, in order; Export saves the editors before asking for the document', async () => {
		const { context, page } = await openSession(SEEDED);
		await control('DELETE', 'log');
		await typeAtEnd(page, '[data-report-section="concise_summary"]', ' Reviewed.');
		await page.locator('[data-report-section="concise_summary"] [data-autosave-status="saved"]').waitFor();
		await page
			.locator('[data-report-section="concise_summary"] [data-testid="report-section-badge"]', { hasText: 'Manually edited' })
			.waitFor();
		await typeAtEnd(page, '[data-testid="session-notes"]', ' Next week: the diary.');
		await page.locator('[data-testid="session-notes"] [data-autosave-status="saved"]').waitFor();
		const saves = (await log()).filter((e) => ['updateSessionV3Report', 'updateSessionV3Notes'].includes(e.endpoint));
		expect(saves.map((e) => e.endpoint)).toEqual(['updateSessionV3Report', 'updateSessionV3Notes']);
		expect(saves[0].json).toEqual({ concise_summary: 'Sleep is improving; the breathing exercise helps. Reviewed.' });
		expect(saves[1].json.content).toContain('Next week: the diary.');
		// Notes changed after the generation: the report reads out of date.
		await page.getByTestId('report-inputs-changed').waitFor();

		// Unsaved edits in the notes and the title, then Export at once.
		await control('DELETE', 'log');
		await typeAtEnd(page, '[data-testid="session-notes"]', ' And one more.');
		await page.getByTestId('session-actions').click();
		await page.getByTestId('session-export').click();
		const dialog = page.getByRole('dialog');
		await dialog.waitFor();
		const download = page.waitForEvent('download');
		await dialog.getByRole('button', { name: 'Export', exact: true }).click();
		await download;
		const order = (await log()).filter((e) => ['updateSessionV3Notes', 'createRecordExport'].includes(e.endpoint)).map((e) => e.endpoint);
		expect(order).toEqual(['updateSessionV3Notes', 'createRecordExport']);
		await context.close();
	});

	it('the title: Enter saves the trimmed text once; the same text with other blanks or Escape sends nothing', async () => {
		const uuid = await newSession();
		const { context, page } = await openSession(uuid);
		await control('DELETE', 'log');
		const heading = page.getByRole('button', { name: 'Edit session title' });
		await heading.click();
		const input = page.getByTestId('session-title-input');
		await input.fill('  Tuesday follow-up  ');
		await input.press('Enter');
		await heading.waitFor();
		await heading.click();
		await input.fill('Draft');
		await input.press('Escape');
		await heading.waitFor();
		expect(await log('updateSessionV3Title')).toHaveLength(0);
		await heading.click();
		await input.fill('  Second meeting ');
		await input.press('Enter');
		await page.getByRole('button', { name: 'Edit session title' }).filter({ hasText: 'Second meeting' }).waitFor();
		expect((await log('updateSessionV3Title')).map((e) => e.json)).toEqual([{ title: 'Second meeting' }]);
		await context.close();
	});

	it('generate answered 409: one information toast however often, and a refresh; regenerating asks first', async () => {
		await control('PUT', 'clinical/generation', { outcome: 'conflict' });
		const uuid = await newSession({ notes: 'Notes', can_generate_report: true });
		const { context, page } = await openSession(uuid);
		await control('DELETE', 'log');
		for (let i = 0; i < 2; i++) {
			await page.getByTestId('report-generate').click();
			await expect.poll(async () => (await log('generateSessionV3Report')).length).toBe(i + 1);
		}
		await page.getByText('The report is already up to date.').first().waitFor();
		expect(await page.getByText('The report is already up to date.').count()).toBe(1);
		const entries = await log();
		const post = entries.findIndex((e) => e.endpoint === 'generateSessionV3Report');
		expect(entries.slice(post).some((e) => e.endpoint === 'getSessionV3')).toBe(true);

		// A report with a section edited by hand: the stronger warning, and "Keep" sends nothing.
		await control('PUT', 'clinical/generation', { outcome: 'ready' });
		await context.close();
		const edited = await newSession({
			notes: 'Notes',
			can_generate_report: true,
			report_status: 'ready',
			report: {
				concise_summary: 'a',
				detailed_summary: 'b',
				next_session_topics: 'c',
				concise_summary_is_custom: true,
				detailed_summary_is_custom: false,
				next_session_topics_is_custom: false
			}
		});
		const second = await openSession(edited);
		await control('DELETE', 'log');
		await second.page.getByTestId('report-generate').click();
		await second.page.getByText('All report fields will be replaced, including your manual edits.').waitFor();
		await second.page.getByRole('button', { name: 'Keep current report' }).click();
		expect(await log('generateSessionV3Report')).toHaveLength(0);
		await second.page.getByTestId('report-generate').click();
		await second.page.getByRole('button', { name: 'Regenerate', exact: true }).click();
		await second.page.getByTestId('report-progress').waitFor();
		await second.context.close();
	});

	it('delete asks; with a capture still recording the service refuses and the page stays; once cancelled it goes', async () => {
		const uuid = await newSession();
		await control('POST', 'recordings', { recording_uuid: 'rec-delete', client_instance_id: 'c1', session_uuid: uuid });
		const { context, page } = await openSession(uuid);
		await page.locator('[data-capture="rec-delete"][data-capture-status="recording"]').waitFor();
		const remove = async () => {
			await page.getByTestId('session-actions').click();
			await page.getByTestId('session-delete').click();
			await page
				.getByText(
					'This session and all its content — notes, report and recordings — will be permanently deleted. This action cannot be undone.'
				)
				.waitFor();
			await page.getByRole('button', { name: 'Delete', exact: true }).click();
		};
		await remove();
		await page.getByText('Stop or cancel the active recording before deleting this session.').waitFor();
		expect(page.url()).toContain(`/sessions-v3/${uuid}`);
		await page.getByRole('alertdialog').waitFor({ state: 'hidden' });
		await control('PATCH', 'recordings/rec-delete', { status: 'cancelled', audio_segments_closed_at: new Date().toISOString() });
		await page.locator('[data-capture="rec-delete"][data-capture-status="cancelled"]').waitFor();
		await remove();
		await page.getByText('Session deleted.').waitFor();
		await page.waitForURL(/\/sessions$/);
		await context.close();
	});

	it('a delivered capture: "Capture in progress" polled at 1.5 s, then preparing, then ready with its duration', async () => {
		await control('PUT', 'clinical/generation', { finalizeMs: 4_000 });
		const uuid = await newSession();
		const { context, page } = await openSession(uuid);
		await page.getByTestId('capture-none').waitFor();
		// The service receives a capture (as the recorder's delivery would send it).
		await control('PUT', 'config', {
			extraUploadHeadersAllowed: ['connection', 'accept', 'accept-encoding', 'user-agent', 'accept-language', 'cookie']
		});
		const api = (path: string, data: unknown) =>
			context.request.post(`${env.service.origin}${path}`, {
				data,
				headers: { 'x-session-token': 'recorder', 'x-desktop-version': '0.5.2' },
				ignoreHTTPSErrors: true
			});
		expect((await api(`/api/v3/sessions/${uuid}/recordings/`, { recording_uuid: 'rec-25s', client_instance_id: 'c1' })).status()).toBe(201);
		await page.getByTestId('session-refresh').click();
		const row = page.locator('[data-capture="rec-25s"]');
		await row.getByText('Capture in progress').waitFor();
		// 25 s in three segments of at most 10 s, as the recorder cuts them.
		const segments = [10, 10, 5].map((seconds) => {
			const bytes = Buffer.alloc(seconds * 32_000);
			for (let i = 0; i < bytes.length; i += 2) bytes.writeInt16LE(Math.round(6000 * Math.sin(i / 9)), i);
			return bytes;
		});
		for (const [index, bytes] of segments.entries()) {
			const meta = {
				client_instance_id: 'c1',
				segment_index: index,
				byte_size: bytes.length,
				checksum_sha256: createHash('sha256').update(bytes).digest('hex')
			};
			const ticket = await api('/api/v3/recordings/rec-25s/segments/upload-url/', meta);
			const target = await ticket.json();
			expect(ticket.status(), JSON.stringify(target)).toBe(200);
			const put = await context.request.fetch(target.upload_url, {
				method: target.method,
				data: bytes,
				headers: target.headers,
				ignoreHTTPSErrors: true
			});
			expect(put.status(), await put.text()).toBe(200);
			expect((await api('/api/v3/recordings/rec-25s/segments/complete/', meta)).status()).toBe(200);
		}
		await api('/api/v3/recordings/rec-25s/stop/', { client_instance_id: 'c1', segment_count: 3 });
		// The page polls at 1.5 s while the capture is active and follows it to the end.
		await row.getByText('Preparing capture').waitFor();
		await row.getByText('Capture ready').waitFor();
		expect(await row.getByTestId('capture-duration').textContent()).toBe('25 s');
		expect(await page.getByTestId('report-generate').isEnabled()).toBe(true);
		await context.close();
	});

	it('screenshots in English and French at 1280 × 800: the session page, the report being prepared, the report', async () => {
		for (const language of ['en', 'fr'] as const) {
			await control('POST', 'reset');
			await control('PUT', 'clinical/generation', { processingPolls: 4 });
			const uuid = await newSession({
				title: language === 'fr' ? 'Séance de suivi' : 'Follow-up session',
				notes:
					language === 'fr'
						? '## Points abordés\n\n- Le sommeil s’améliore\n- Exercice de respiration quotidien'
						: '## Topics\n\n- Sleep is improving\n- Daily breathing exercise',
				can_generate_report: true,
				recordings: [
					{
						uuid: 'cap-1',
						status: 'finalized',
						audio_completeness: 'complete',
						available_audio_duration_ms: 1_512_000,
						diagnostic_codes: []
					},
					{
						uuid: 'cap-2',
						status: 'finalized',
						audio_completeness: 'partial',
						available_audio_duration_ms: 95_000,
						diagnostic_codes: [],
						diagnostic_status: 'warning'
					}
				]
			});
			const opened = await openAccount(env, 'desktop', {
				viewport: { width: 1280, height: 800 },
				locale: language === 'fr' ? 'fr-FR' : 'en-US'
			});
			const { context, page } = opened;
			await opened.setLanguage(language);
			await page.goto(`${opened.origin}/sessions-v3/${uuid}`);
			await page.waitForSelector('[data-testid="session-notes"] .ProseMirror', { timeout: 20_000 });
			await shoot(page, `session-page-${language}`);
			await page.getByTestId('report-generate').click();
			await page.getByTestId('report-progress').waitFor();
			await page.getByTestId('report-progress-steps-toggle').click();
			await shoot(page, `session-report-progress-${language}`);
			await page.locator('[data-report-section="concise_summary"] .ProseMirror').waitFor({ timeout: 20_000 });
			await shoot(page, `session-report-${language}`);
			await page.getByTestId('session-patient').click();
			await page.getByRole('dialog').waitFor();
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `session-patient-sheet-${language}.png`) });
			await context.close();
		}
	});
});

// The page's own recorder with Chromium's fake microphone playing a speech clip.
describe.skipIf(!canRun)('session page recording with a fake microphone', { timeout: 120_000 }, () => {
	const env = useMicrophoneSite({ words: 'We talked about the week, about sleep and about work. The patient feels calmer.' });

	/**
	 * Starts the page's recorder and waits for the live card. When it does not come, the failure
	 * says what the panel shows instead and what the page logged, so a run that fails says why.
	 */
	async function startCapture(page: Page) {
		const logged: string[] = [];
		page.on('console', (message) => {
			if (message.type() === 'error' || message.type() === 'warning' || message.text().includes('[audio-v3]'))
				logged.push(`${message.type()}: ${message.text()}`);
		});
		page.on('pageerror', (error) => void logged.push(`uncaught: ${error.message}`));
		await page.getByTestId('capture-start').click();
		const live = page.getByTestId('capture-live');
		// The live card, or what the panel shows when the start ends otherwise.
		await live
			.or(page.getByTestId('capture-start-error'))
			.or(page.getByTestId('capture-lost'))
			.first()
			.waitFor({ timeout: 20_000 })
			.catch(() => {});
		if (!(await live.isVisible())) {
			const starting = await page
				.getByTestId('capture-start')
				.isDisabled()
				.catch(() => false);
			const panel = (
				await page
					.getByTestId('capture-panel')
					.innerText()
					.catch(() => '')
			).replace(/\s+/g, ' ');
			throw new Error(
				`the capture did not start${starting ? ' (still starting after 20 s)' : ''}; the panel shows: ${panel}; the page logged: ${logged.slice(-20).join(' | ') || 'nothing'}`
			);
		}
		return live;
	}

	it('records 25 s, stops; the capture row shows it delivered; the report is generated from it', async () => {
		await env.service.control('POST', 'reset');
		await env.service.control('PUT', 'config', { extraUploadHeadersAllowed: BROWSER_HEADERS });
		await env.service.control('PUT', 'clinical/generation', { finalizeMs: 1_000, processingPolls: 2 });
		const made = await env.service.control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Recorded session', notes: '', report_status: 'none', can_generate_report: false }
		});
		const { context, page, origin } = await openAccount(env, 'browser', { viewport: { width: 1280, height: 800 } });
		await page.goto(`${origin}/sessions-v3/${made.uuid}`);
		const live = await startCapture(page);
		await page.locator('[data-capture-status="recording"]').waitFor({ timeout: 10_000 });
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.waitForTimeout(25_000);
		await page.screenshot({ path: resolve(ARTIFACTS, 'session-recording-en.png') });
		expect(await page.getByTestId('capture-elapsed').textContent()).toMatch(/^0 min 2\d s$/);
		await page.getByTestId('capture-stop').click();
		await live.waitFor({ state: 'hidden', timeout: 30_000 });
		const row = page.locator('[data-capture-status="finalized"]');
		await row.waitFor({ timeout: 60_000 });
		expect(Number((await row.getByTestId('capture-duration').textContent())!.replace(/\D/g, ''))).toBeGreaterThanOrEqual(24);
		await page.getByTestId('report-generate').click();
		await page.locator('[data-report-section="concise_summary"] .ProseMirror').waitFor({ timeout: 30_000 });
		await settled(page);
		await page.screenshot({ path: resolve(ARTIFACTS, 'session-recorded-report-en.png') });
		await context.close();
	});

	it('a reload in the middle: the capture-lost notice, the row shows what was delivered, the report follows', async () => {
		await env.service.control('POST', 'reset');
		await env.service.control('PUT', 'config', { extraUploadHeadersAllowed: BROWSER_HEADERS });
		await env.service.control('PUT', 'clinical/generation', { finalizeMs: 1_000, processingPolls: 2 });
		const made = await env.service.control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Reloaded session', notes: '', report_status: 'none', can_generate_report: false }
		});
		const { context, page, origin } = await openAccount(env, 'browser', { viewport: { width: 1280, height: 800 } });
		page.on('dialog', (dialog) => void dialog.accept());
		await page.goto(`${origin}/sessions-v3/${made.uuid}`);
		await startCapture(page);
		await page.waitForTimeout(21_500);
		await page.reload();
		// The new page's recorder does not know the old capture: the layout's notice says the page
		// was reloaded (the panel's own notice is for a loss while this page records), and the stored audio
		// is delivered.
		await page
			.locator('[data-sonner-toast]', { hasText: /was reloaded during a recording|a été rechargée pendant un enregistrement/ })
			.waitFor({ timeout: 20_000 });
		expect(await page.getByTestId('capture-live').count()).toBe(0);
		await page.locator('[data-capture-status="finalized"]').waitFor({ timeout: 60_000 });
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.screenshot({ path: resolve(ARTIFACTS, 'session-capture-lost-en.png') });
		expect(await page.getByTestId('capture-start').isEnabled()).toBe(true);
		await page.getByTestId('report-generate').click();
		await page.locator('[data-report-section="concise_summary"] .ProseMirror').waitFor({ timeout: 30_000 });
		await context.close();
	});

	it('in French: a capture cancelled after confirming is confirmed by the service and shown cancelled', async () => {
		await env.service.control('POST', 'reset');
		await env.service.control('PUT', 'config', { extraUploadHeadersAllowed: BROWSER_HEADERS });
		const made = await env.service.control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Séance enregistrée', notes: '', report_status: 'none', can_generate_report: false }
		});
		const opened = await openAccount(env, 'browser', { viewport: { width: 1280, height: 800 }, locale: 'fr-FR' });
		const { context, page, origin } = opened;
		const csrf = (await context.cookies(env.service.origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
		expect(
			(
				await context.request.patch(`${env.service.origin}/api/accounts/me/`, {
					data: { language: 'fr' },
					headers: { 'x-csrftoken': csrf },
					ignoreHTTPSErrors: true
				})
			).status()
		).toBe(200);
		await page.goto(`${origin}/sessions-v3/${made.uuid}`);
		await startCapture(page);
		await page.locator('[data-capture-status="recording"]').waitFor({ timeout: 10_000 });
		await page.waitForTimeout(4_000);
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.screenshot({ path: resolve(ARTIFACTS, 'session-recording-fr.png') });
		await page.getByTestId('capture-cancel').click();
		await page.getByText('Tout l’audio capturé sera définitivement perdu. Cette action est irréversible.').waitFor();
		await page.getByRole('button', { name: 'Annuler quand même' }).click();
		await page.locator('[data-capture-status="cancelled"]').getByText('Capture annulée').waitFor({ timeout: 20_000 });
		expect(await page.getByTestId('capture-live').count()).toBe(0);
		await context.close();
	});
});
