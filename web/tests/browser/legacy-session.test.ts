// @vitest-environment node
// The legacy path's session page in the fake desktop host against the local service: the
// engine's native back end drives a capture the host answers for (its status counts audio as
// time passes), the page follows it live and after the stop, the shell's bar follows it on
// other pages, and a start the host refuses ends in the toast for its reason.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, settled } from './harness';
import { legacyNativeHost, type LegacyNativeHost } from './legacy-native-host';
import { openAccount, useServiceSite } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts/legacy-session');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';

const TEXTS = {
	en: {
		start: 'Start',
		stop: 'Stop',
		added: 'Capture added',
		partial: 'Partial capture added',
		lost: '3 s of audio lost',
		announced: 'Audio is being lost: this computer is not keeping up with the capture. Part of this capture will be missing.',
		active: 'Active',
		bar: 'Capture in progress',
		back: 'Back to session',
		title: 'Consultation — Margot Lemaire',
		none: 'No capture yet for this session.'
	},
	fr: {
		start: 'Démarrer',
		stop: 'Arrêter',
		added: 'Capture ajoutée',
		partial: 'Capture partielle ajoutée',
		lost: '3 s d’audio perdues',
		announced: 'De l’audio est perdu : cet ordinateur ne suit plus la capture. Une partie de cette capture manquera.',
		active: 'Active',
		bar: 'Capture en cours',
		back: 'Retour à la session',
		title: 'Consultation — Margot Lemaire',
		none: 'Aucune capture pour cette session pour le moment.'
	}
} as const;
type Language = keyof typeof TEXTS;

describe.skipIf(!canRun)('legacy session page in Chromium', { timeout: 120_000 }, () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);

	async function newSession(fields: Record<string, unknown> = {}): Promise<string> {
		const made = await control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Legacy session', notes: '', ...fields }
		});
		return made.uuid;
	}

	async function openSession(uuid: string, host: LegacyNativeHost, language: Language = 'en') {
		const opened = await openAccount(env, 'desktop', {
			locale: language === 'fr' ? 'fr-FR' : 'en-US',
			answer: (cmd, args) => host.answer(cmd, args)
		});
		if (language === 'fr') await opened.setLanguage('fr');
		opened.page.setDefaultTimeout(15_000);
		await opened.page.goto(`${opened.origin}/sessions/${uuid}`);
		await opened.page.waitForSelector('[data-page="/(app)/sessions/[id]"]', { timeout: 30_000 });
		await opened.page.waitForSelector('[data-testid="legacy-session-notes"] .ProseMirror');
		return opened;
	}

	async function shoot(page: Page, name: string, fullPage = false) {
		mkdirSync(ARTIFACTS, { recursive: true });
		await page.evaluate(() => document.fonts.ready);
		await page.evaluate(() => window.scrollTo(0, 0));
		await settled(page);
		await page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`), fullPage });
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
			const bar = page.getByTestId('recording-status-bar-legacy');
			await bar.waitFor();
			expect(await page.getByTestId('recording-status-bar-legacy-title').textContent()).toBe(t.bar);
			await expect.poll(() => page.getByTestId('recording-status-bar-legacy-detail').textContent()).toMatch(/^0:\d\d · Desk microphone$/);
			await shoot(page, `bar-${language}`);
			await page.getByTestId('recording-status-bar-legacy-back').click();
			await page.waitForSelector('[data-page="/(app)/sessions/[id]"]');
			await live.waitFor();
			expect(await bar.count()).toBe(0);

			await page.getByTestId('legacy-capture-stop').click();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="done"]').waitFor();
			await page.getByText(t.added, { exact: true }).waitFor();
			expect(await live.count()).toBe(0);
			// The service may report the capture closed a moment before the engine has finished.
			await expect.poll(() => host.powerHeld).toBe(false);
			await expect.poll(() => page.getByTestId('legacy-capture-start').isEnabled()).toBe(true);
			await shoot(page, `page-after-${language}`);
			await context.close();
		});
	}

	for (const language of ['en', 'fr'] as const) {
		it(`audio the native capture lost: on the live card, told once; on the row after the stop and beside the next capture (${language})`, async () => {
			const t = TEXTS[language];
			const uuid = await newSession();
			const host = legacyNativeHost();
			const { context, page } = await openSession(uuid, host, language);
			await page.getByTestId('legacy-capture-start').click();
			const live = page.getByTestId('legacy-capture-live');
			await live.waitFor();
			const announcement = page.getByTestId('legacy-capture-live-lost-announcement');
			expect(await announcement.getAttribute('role')).toBe('status');
			expect(await announcement.getAttribute('aria-live')).toBe('polite');
			expect((await announcement.textContent())?.trim()).toBe('');
			host.drop(48_000 * 3);
			await expect.poll(() => page.getByTestId('legacy-capture-live-lost').textContent(), { timeout: 10_000 }).toContain(t.lost);
			expect((await announcement.textContent())?.trim()).toBe(t.announced);
			await shoot(page, `loss-live-${language}`);

			await page.getByTestId('legacy-capture-stop').click();
			const first = page.locator('[data-testid="legacy-capture-rows"] li').first();
			// The service holds the whole capture as added; this page saw it lose audio.
			await first.getByText(t.partial, { exact: true }).waitFor();
			expect(await first.getByTestId('legacy-capture-lost-audio').textContent()).toBe(t.lost);
			expect(await first.getByText(t.added, { exact: true }).count()).toBe(0);
			await shoot(page, `loss-after-stop-${language}`);

			await expect.poll(() => page.getByTestId('legacy-capture-start').isEnabled()).toBe(true);
			await page.getByTestId('legacy-capture-start').click();
			await live.waitFor();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="recording"]').waitFor();
			expect(await page.getByTestId('legacy-capture-live-lost').count()).toBe(0);
			const rows = page.locator('[data-testid="legacy-capture-rows"] li');
			await expect.poll(() => rows.count()).toBe(2);
			const earlier = rows.nth(1);
			expect(await earlier.getByTestId('legacy-capture-lost-audio').textContent()).toBe(t.lost);
			await earlier.getByText(t.partial, { exact: true }).waitFor();
			await shoot(page, `loss-second-capture-${language}`);
			await page.getByTestId('legacy-capture-stop').click();
			await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="done"]').waitFor();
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
		await expect
			.poll(async () => (await control('GET', `legacy-recordings/${recordingUuid}`)).heartbeats, { timeout: 12_000 })
			.toBeGreaterThan(0);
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

	it('the service asks the capture to stop: the shell says so, and the bar on another page shows it interrupted', async () => {
		const uuid = await newSession();
		const host = legacyNativeHost();
		const { context, page } = await openSession(uuid, host);
		await page.getByTestId('legacy-capture-start').click();
		await page.getByTestId('legacy-capture-live').waitFor();
		const recordingUuid = await page.locator('[data-testid="legacy-capture-rows"] [data-capture]').first().getAttribute('data-capture');
		await control('PATCH', `legacy-recordings/${recordingUuid}`, { status: 'stopping' });
		await page
			.getByText('The capture was interrupted because Nuvra no longer receives proof that it is active.', { exact: true })
			.waitFor({ timeout: 12_000 });
		// The local audio is kept for delivery: the capture was stopped, not discarded.
		expect(host.recordings.get(recordingUuid!)?.status).toBe('pending_stop');
		expect(host.powerHeld).toBe(false);
		await page.locator('a[href="/dashboard"]').first().click();
		const bar = page.getByTestId('recording-status-bar-legacy');
		await bar.waitFor();
		expect(await bar.getAttribute('data-phase')).toBe('unhealthy');
		expect(await page.getByTestId('recording-status-bar-legacy-title').textContent()).toBe('Capture interrupted');
		expect(await page.getByTestId('recording-status-bar-legacy-stop').isDisabled()).toBe(true);
		expect(await page.getByTestId('recording-status-bar-legacy-cancel').isEnabled()).toBe(true);
		await shoot(page, 'bar-interrupted-en');
		await context.close();
	});

	it('adding to the record: refused with the reason while empty, then added with notes; the page turns read-only and waits for the report', async () => {
		const uuid = await newSession();
		const { context, page } = await openSession(uuid, legacyNativeHost());
		const add = page.getByTestId('legacy-session-add-button');
		expect(await add.isDisabled()).toBe(true);
		expect(await page.getByTestId('legacy-session-add-reason').textContent()).toBe(
			'Add notes or a capture before adding this session to the record.'
		);
		await page.locator('[data-testid="legacy-session-notes"] .ProseMirror').click();
		await page.keyboard.type('Talked about sleep and work.');
		await page.locator('[data-testid="legacy-session-notes"] [data-autosave-status="saved"]').waitFor();
		await expect.poll(() => add.isEnabled()).toBe(true);
		await add.click();
		await page.getByText('Session added to the patient record.', { exact: true }).waitFor();
		await page.getByTestId('legacy-session-report-preparing').waitFor();
		expect(await page.locator('[data-page="/(app)/sessions/[id]"]').getAttribute('data-session-status')).toBe('validated');
		expect(await page.getByTestId('legacy-capture-start').count()).toBe(0);
		expect(await page.getByTestId('legacy-patient-picker').isDisabled()).toBe(true);
		await shoot(page, 'page-validated-en');
		await context.close();
	});

	it('the picker: searching, choosing a patient for an unassigned session, then removing it sends null', async () => {
		const uuid = await newSession({ patient_uuid: null });
		const { context, page } = await openSession(uuid, legacyNativeHost());
		expect(await page.getByTestId('legacy-session-title').textContent()).toBe('Session without patient');
		await page.getByTestId('legacy-patient-picker').click();
		await page.getByTestId('legacy-patient-option').first().waitFor();
		await control('DELETE', 'log');
		await page.getByTestId('legacy-patient-search').pressSequentially('lema', { delay: 30 });
		await page.getByTestId('legacy-patient-option').filter({ hasText: 'Margot Lemaire' }).waitFor();
		await expect.poll(async () => await page.getByTestId('legacy-patient-option').count()).toBe(1);
		const searches = (await control('GET', 'log?endpoint=listPatientPicker')).entries;
		expect(searches.map((e: { query: string }) => e.query)).toEqual(['?search=lema']);
		await shoot(page, 'picker-en');
		await page.getByTestId('legacy-patient-option').click();
		await page.getByTestId('legacy-session-title').filter({ hasText: 'Consultation — Margot Lemaire' }).waitFor();
		await page.getByTestId('legacy-patient-picker').click();
		await page.getByTestId('legacy-patient-remove').click();
		await page.getByTestId('legacy-session-title').filter({ hasText: 'Session without patient' }).waitFor();
		const assigns = (await control('GET', 'log?endpoint=assignLegacySessionPatient')).entries.map((e: { json: unknown }) => e.json);
		expect(assigns).toEqual([{ patient_uuid: '0a7e1e00-0000-4000-8000-000000000001' }, { patient_uuid: null }]);
		await context.close();
	});

	it('delete: refused while the capture runs, then confirmed, back to the sessions', async () => {
		const uuid = await newSession();
		const host = legacyNativeHost();
		const { context, page } = await openSession(uuid, host);
		await page.getByTestId('legacy-capture-start').click();
		await page.getByTestId('legacy-capture-live').waitFor();
		await page.getByTestId('legacy-session-actions').click();
		await page.getByTestId('legacy-session-delete').click();
		await page.getByText('Stop or cancel the active capture before deleting this session.', { exact: true }).waitFor();
		expect(await page.getByRole('alertdialog').count()).toBe(0);
		await page.getByTestId('legacy-capture-cancel').click();
		await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel anyway' }).click();
		await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="cancelled"]').waitFor();
		await page.getByTestId('legacy-session-actions').click();
		await page.getByTestId('legacy-session-delete').click();
		await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
		await page.waitForURL(/\/sessions$/);
		await page.getByText('Session deleted.', { exact: true }).waitFor();
		await context.close();
	});

	it("another window's capture holds the session: the notice, no Start, until the service says it ended; a partial capture's lines", async () => {
		const uuid = await newSession();
		const other = 'a0a0a0a0-0000-4000-8000-00000000000b';
		const partial = 'a0a0a0a0-0000-4000-8000-00000000000c';
		await control('POST', 'legacy-recordings', {
			recording_uuid: partial,
			client_instance_id: 'old-window',
			session_uuid: uuid,
			status: 'stopping'
		});
		await control('PATCH', `legacy-recordings/${partial}`, { status: 'done_partial', expected_segment_count: 3 });
		await control('POST', 'legacy-recordings', {
			recording_uuid: other,
			client_instance_id: 'other-window',
			session_uuid: uuid,
			status: 'recording'
		});
		const { context, page } = await openSession(uuid, legacyNativeHost());
		await page
			.getByTestId('legacy-capture-foreign')
			.getByText('A capture is already running in another tab or in the Nuvra desktop app.')
			.waitFor();
		expect(await page.getByTestId('legacy-capture-start').isDisabled()).toBe(true);
		const row = page.locator(`[data-capture="${partial}"]`);
		expect(await row.textContent()).toContain('Partial capture added');
		expect(await row.textContent()).toContain('Missing audio segments: 3.');
		await shoot(page, 'page-foreign-en');
		await control('PATCH', `legacy-recordings/${other}`, { status: 'closed', audio_segments_closed_at: new Date().toISOString() });
		await page.locator(`[data-capture="${other}"][data-capture-status="done"]`).waitFor({ timeout: 12_000 });
		expect(await page.getByTestId('legacy-capture-foreign').count()).toBe(0);
		expect(await page.getByTestId('legacy-capture-start').isEnabled()).toBe(true);
		await context.close();
	});

	it('the heartbeat is lost in the desktop window: the notice says the local capture goes on, and it does until Stop', async () => {
		await control('PUT', 'legacy-config', { leaseMs: 5000 });
		const uuid = await newSession();
		const host = legacyNativeHost();
		const { context, page } = await openSession(uuid, host);
		await page.getByTestId('legacy-capture-start').click();
		await page.getByTestId('legacy-capture-live').waitFor();
		await control('POST', 'faults', {
			rules: [{ match: { endpoint: 'legacy-heartbeat' }, action: { status: 503, json: { code: 'server_error', message: 'Unavailable.' } } }]
		});
		await page
			.getByText('The server connection was lost. Local capture continues; audio will be synchronized when the connection returns.', {
				exact: true
			})
			.waitFor({ timeout: 20_000 });
		expect(await page.getByText('Local capture was stopped to avoid an inconsistent state.', { exact: false }).count()).toBe(0);
		await shoot(page, 'page-heartbeat-lost-en');
		expect(await page.getByTestId('legacy-capture-live').count()).toBe(1);
		expect(host.calls).not.toContain('recording_native_capture_stop');
		await control('DELETE', 'faults');
		await page.getByTestId('legacy-capture-stop').click();
		await page.locator('[data-testid="legacy-capture-rows"] [data-capture-status="done"]').waitFor();
		expect(host.calls).toContain('recording_native_capture_stop');
		await context.close();
	});

	for (const language of ['en', 'fr'] as const) {
		it(`a validated session with its report, and notes changed since (${language})`, async () => {
			const now = Date.now();
			const uuid = await newSession({
				notes: 'Talked about sleep.',
				notes_updated_at: now - 60_000,
				legacy: {
					status: 'validated',
					latest_status: 'succeeded',
					snapshot_at: now - 3_600_000,
					reads: 2,
					summary: {
						concise_summary: 'Sleep is improving.',
						detailed_summary: 'The patient sleeps better and uses the breathing exercise.'
					},
					next_topics: { content: '- Review the sleep diary' }
				}
			});
			const { context, page } = await openSession(uuid, legacyNativeHost(), language);
			await page.getByTestId('legacy-session-notes-changed').waitFor();
			for (const id of ['legacy-session-concise', 'legacy-session-detailed', 'legacy-session-next-topics'])
				await page.locator(`[data-testid="${id}"] .ProseMirror`).waitFor();
			expect(await page.getByTestId('legacy-session-add').count()).toBe(0);
			expect(await page.getByTestId('legacy-session-report-preparing').count()).toBe(0);
			expect(await page.getByTestId('legacy-capture-panel').getAttribute('data-read-only')).toBe('true');
			await shoot(page, `page-report-${language}`, true);
			await context.close();
		});
	}

	const refusals: Array<[string, string, string, string]> = [
		[
			'the power assertion is refused',
			'recording_power_acquire',
			'Power assertion failed.',
			'Nuvra cannot prevent this computer from sleeping. The capture was not started.'
		],
		[
			'the microphone cannot be opened',
			'recording_native_capture_start',
			'Invalid native input device id: pulse:gone',
			'Unable to access the microphone. Please check your permissions.'
		],
		[
			'the capture fails for another reason',
			'recording_native_capture_start',
			'Native capture worker could not start.',
			'Could not start the capture.'
		]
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
