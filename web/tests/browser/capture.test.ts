// Journeys of the capture screens in Chromium against the local service, with a fake
// microphone that plays a speech clip made by espeak-ng: dictation into the notes editor
// (the page's own capture, and the native path through the fake desktop host), the
// microphone check, and the dictation settings page. Screenshots in English and French.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { canRun } from './harness';
import { openAccount, useMicrophoneSite } from './service';

// A seeded session without notes.
const SESSION = '5e551000-0000-4000-8000-000000000002';
const SHOTS = resolve(process.cwd(), 'test-artifacts/capture');
const FORMATTED = 'This week we discussed coping strategies. The patient reports better sleep.';

describe.skipIf(!canRun)('capture screens', () => {
	const env = useMicrophoneSite({
		words: 'This week we discussed coping strategies. The patient reports better sleep.',
		silenceAfter: 0.5,
		repeat: 5,
		apiOriginToService: true
	});
	beforeAll(() => mkdirSync(SHOTS, { recursive: true }));

	// The account's language or dictation mode, as the signed-in browser context would change it.
	const patchAccount = async (opened: Awaited<ReturnType<typeof openAccount>>, data: Record<string, unknown>) => {
		const csrf = (await opened.context.cookies(env.service.origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
		const r = await opened.context.request.patch(`${env.service.origin}/api/accounts/me/`, {
			data,
			headers: { 'x-csrftoken': csrf },
			ignoreHTTPSErrors: true
		});
		expect(r.status()).toBe(200);
	};
	const violations = async () =>
		((await env.service.control('GET', 'violations')) as { violations: { code: string }[] }).violations.map((v) => v.code);
	const dictations = async () =>
		(
			(await env.service.control('GET', 'dictation')) as {
				dictations: { audio_bytes: number; largest_frame: number; status: string; platform: string; abandoned: boolean }[];
			}
		).dictations;

	it.each([
		{ mode: 'deferred_formatted', expected: FORMATTED },
		{ mode: 'live_raw', expected: 'This week we discussed coping strategies. The patient reports better sleep.' }
	])(
		'browser: dictation in $mode puts the scripted text into the editor',
		async ({ mode, expected }) => {
			const opened = await openAccount(env, 'browser');
			try {
				const { page } = opened;
				// The live mode runs in French, for its screenshots.
				const language = mode === 'live_raw' ? 'fr' : 'en';
				await patchAccount(opened, { dictation_mode: mode, language });
				await page.goto(`${opened.origin}/sessions-v3/${SESSION}`);
				const editor = page.locator('[data-testid="session-notes"] .ProseMirror');
				await editor.click();
				await page.keyboard.type('Notes:');
				const panel = page.getByTestId('dictation-panel');
				await page.getByTestId('dictation-main').click();
				await panel.and(page.locator('[data-status="recording"]')).waitFor({ timeout: 15000 });
				await page.waitForTimeout(2500);
				// The level meter follows the voice (the clip has pauses: it is sampled until it moves).
				await expect
					.poll(async () => Number(await panel.getByRole('meter').getAttribute('aria-valuenow')), { timeout: 5000 })
					.toBeGreaterThan(0);
				await page.screenshot({ path: join(SHOTS, `dictation-recording-${language}.png`) });
				await page.getByTestId('dictation-main').click();
				await panel.and(page.locator('[data-status="idle"]')).waitFor({ timeout: 15000 });
				await expect.poll(() => editor.textContent()).toBe(`Notes: ${expected}`);
				await page.screenshot({ path: join(SHOTS, `dictation-done-${language}.png`) });
				const [d] = await dictations();
				expect(d.status).toBe('completed');
				expect(d.platform).toBe('web');
				expect(d.audio_bytes).toBeGreaterThan(32000 * 1.5);
				expect(d.largest_frame).toBeLessThanOrEqual(32768);
				expect(await violations()).toEqual([]);
			} finally {
				await opened.context.close();
			}
		},
		60000
	);

	it('browser: a dropped connection shows what to do and keeps the typed text; the dictation is abandoned', async () => {
		await env.service.control('PUT', 'dictation', { dropAt: 'audio' });
		const opened = await openAccount(env, 'browser');
		try {
			const { page } = opened;
			await page.goto(`${opened.origin}/sessions-v3/${SESSION}`);
			const editor = page.locator('[data-testid="session-notes"] .ProseMirror');
			await editor.click();
			await page.keyboard.type('Kept text');
			await page.getByTestId('dictation-main').click();
			await page.getByText('Dictation failed. You can try again; text already added is kept.').waitFor({ timeout: 15000 });
			expect(await editor.textContent()).toBe('Kept text');
			await expect.poll(async () => (await dictations())[0]?.abandoned).toBe(true);
		} finally {
			await opened.context.close();
		}
	}, 60000);

	it('desktop (fake host): the native path streams the channel’s samples, resampled, and inserts the result', async () => {
		const granted = { supported: true, platform: 'linux', status: 'granted', granted: true, can_prompt: false };
		const opened = await openAccount(env, 'desktop', {
			answer: (cmd) => {
				if (cmd === 'audio_v3_microphone_permission_status' || cmd === 'audio_v3_microphone_permission_request') return granted;
				if (cmd === 'audio_v3_audio_input_devices')
					return {
						supported: true,
						platform: 'linux',
						devices: [
							{
								id: 'pulse:mic',
								name: 'Virtual microphone',
								is_default: true,
								default_config: null,
								default_config_error: null,
								supported_configs: []
							}
						],
						skipped_device_errors: []
					};
				return undefined;
			}
		});
		try {
			const { page } = opened;
			await page.goto(`${opened.origin}/sessions-v3/${SESSION}`);
			await page.locator('[data-testid="session-notes"] .ProseMirror').click();
			await page.getByTestId('dictation-main').click();
			await expect.poll(() => opened.calls.some((c) => c.cmd === 'dictation_start')).toBe(true);
			const start = opened.calls.find((c) => c.cmd === 'dictation_start')!.args as {
				captureId: string;
				onPcm: string;
				deviceId: string | null;
			};
			// The native dictation channel, played by the test: 48 kHz "pcm" messages.
			const channel = Number(start.onPcm.split(':')[1]);
			expect(start.captureId).toMatch(/^[0-9a-f-]{36}$/);
			await page.getByTestId('dictation-panel').and(page.locator('[data-status="recording"]')).waitFor({ timeout: 15000 });
			for (let i = 0; i < 100; i++)
				await page.evaluate(
					([id, n]) =>
						(window as any).__fakeHostSend(id, {
							type: 'pcm',
							samples: Array.from({ length: n }, (_, k) => Math.sin(k / 5) * 0.3),
							sampleRate: 48000,
							level: 0.2
						}),
					[channel, 480]
				);
			await page.getByTestId('dictation-main').click();
			await expect.poll(() => opened.calls.some((c) => c.cmd === 'dictation_stop')).toBe(true);
			await page.evaluate((id) => (window as any).__fakeHostSend(id, { type: 'stopped' }), channel);
			await expect.poll(() => page.locator('[data-testid="session-notes"] .ProseMirror').textContent()).toBe(FORMATTED);
			const [d] = await dictations();
			expect(d.platform).toBe('tauri');
			expect(d.audio_bytes).toBe(16016 * 2); // one second at 48 kHz, resampled once, tail included
			const flags = opened.calls.filter((c) => c.cmd === 'dictation_set_active').map((c) => (c.args as { active: boolean }).active);
			expect(flags).toContain(true);
			expect(flags.at(-1)).toBe(false);
		} finally {
			await opened.context.close();
		}
	}, 60000);

	for (const language of ['en', 'fr'] as const)
		it(`browser: the microphone check records, shows the level and plays the clip back (${language})`, async () => {
			const opened = await openAccount(env, 'browser');
			try {
				const { page } = opened;
				if (language === 'fr') await patchAccount(opened, { language: 'fr' });
				await page.goto(`${opened.origin}/microphone-check`);
				const t =
					language === 'en'
						? { allow: 'Allow microphone access', start: 'Start the test', stop: 'Stop the test', ready: 'Your clip is ready' }
						: {
								allow: 'Autoriser l’accès au microphone',
								start: 'Lancer le test',
								stop: 'Arrêter le test',
								ready: 'Votre extrait est prêt'
							};
				await page.getByTestId('clip-area').waitFor();
				// Chromium's fake devices may come labelled before any permission request.
				const allow = page.getByRole('button', { name: t.allow });
				const list = page.getByRole('combobox');
				await allow.or(list).waitFor();
				if (await allow.isVisible()) await allow.click();
				await list.waitFor();
				await page.screenshot({ path: join(SHOTS, `microphone-check-idle-${language}.png`) });
				await page.getByRole('button', { name: t.start }).click();
				const area = page.getByTestId('clip-area');
				await area.and(page.locator('[data-status="recording"]')).waitFor({ timeout: 15000 });
				await expect
					.poll(async () => Number(await area.getByRole('meter').getAttribute('aria-valuenow')), { timeout: 5000 })
					.toBeGreaterThan(0);
				// The clock runs with the recording: two seconds in, however long the machine took.
				await expect.poll(async () => page.getByTestId('clip-clock').textContent(), { timeout: 20000 }).toMatch(/^0:0[2-9] \/ 1:00$/);
				await page.screenshot({ path: join(SHOTS, `microphone-check-recording-${language}.png`) });
				await page.getByRole('button', { name: t.stop }).click();
				await page.getByText(t.ready).waitFor({ timeout: 10000 });
				const clip = await page.evaluate(async () => {
					const audio = document.querySelector('audio')!;
					const blob = await (await fetch(audio.src)).blob();
					await audio.play();
					await new Promise((r) => setTimeout(r, 300));
					return { type: blob.type, size: blob.size, playing: !audio.paused, time: audio.currentTime };
				});
				expect(clip.type).toMatch(/^audio\/webm/);
				expect(clip.size).toBeGreaterThan(5000);
				expect(clip.playing).toBe(true);
				await page.screenshot({ path: join(SHOTS, `microphone-check-ready-${language}.png`) });
			} finally {
				await opened.context.close();
			}
		}, 60000);

	for (const language of ['en', 'fr'] as const)
		it(`browser: the dictation settings page saves the mode and the instructions by itself (${language})`, async () => {
			const opened = await openAccount(env, 'browser');
			try {
				const { page } = opened;
				if (language === 'fr') await patchAccount(opened, { language: 'fr' });
				await page.goto(`${opened.origin}/settings/dictation`);
				const live = page.locator('[data-mode="live_raw"]');
				await live.waitFor();
				await page.screenshot({ path: join(SHOTS, `dictation-settings-${language}.png`), fullPage: true });
				await live.click();
				await expect
					.poll(async () =>
						(await page.request.get(`${env.service.origin}/api/accounts/me/`, { ignoreHTTPSErrors: true }))
							.json()
							.then((a) => a.dictation_mode)
					)
					.toBe('live_raw');
				await expect(live.getAttribute('aria-pressed')).resolves.toBe('true');
				await page.locator('[data-mode="deferred_formatted"]').click();
				await page.getByRole('button', { name: language === 'en' ? 'Customize formatting' : 'Personnaliser la mise en forme' }).click();
				const area = page.locator('#dictation-formatting-instructions');
				await area.fill('Short paragraphs, neutral tone.');
				await expect
					.poll(
						async () =>
							(await page.request.get(`${env.service.origin}/api/accounts/me/`, { ignoreHTTPSErrors: true }))
								.json()
								.then((a) => a.dictation_formatting_instructions),
						{ timeout: 5000 }
					)
					.toBe('Short paragraphs, neutral tone.');
				await page.getByText(language === 'en' ? 'Custom instructions' : 'Instructions personnalisées').waitFor();
				await page.screenshot({ path: join(SHOTS, `dictation-settings-instructions-${language}.png`), fullPage: true });
			} finally {
				await opened.context.close();
			}
		}, 60000);
});
