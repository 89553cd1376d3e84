// @vitest-environment node
// The page recording a session by itself, in Chromium with a fake microphone that plays a
// speech clip, against the local service: segments stored in IndexedDB, uploaded while the
// recording runs and drained after it; a connection lost for 20 s; a reload in the middle.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { canRun, settled } from './harness';
import { BROWSER_HEADERS, openAccount, useMicrophoneSite } from './service';

const SESSION = '7a2d1b63-4d2f-4e8c-8b5a-1c2e3f4a5b6c';
const SHOTS = resolve(process.cwd(), 'test-artifacts/recording');
// What Chromium adds to a fetch of its own; a presigned target tolerates these.

interface RecordingView {
	recording_uuid: string;
	status: string;
	confirmed_segment_indexes: number[];
	segments: { index: number; byte_size: number }[];
	upload_counts: Record<string, number>;
	uploads_after_confirmation: Record<string, number>;
	stop_counts: number[];
	cancel_requests: number;
	incidents: { source: string; code: string; details: Record<string, string> }[];
}

describe.skipIf(!canRun)('browser session recording', () => {
	const env = useMicrophoneSite({ words: 'We talked about the week, about sleep and about work. The client feels calmer.' });
	beforeAll(() => mkdirSync(SHOTS, { recursive: true }));
	beforeEach(async () => {
		await env.service.control('PUT', 'config', { extraUploadHeadersAllowed: BROWSER_HEADERS });
	});

	const open = (language: 'en' | 'fr' = 'en') =>
		openAccount(env, 'browser', {
			locale: language === 'fr' ? 'fr-FR' : 'en-US',
			init: () => {
				(window as unknown as { __nuvraTestHooks: object }).__nuvraTestHooks = {};
			}
		});
	const setLanguage = async (opened: Awaited<ReturnType<typeof open>>, language: string) => {
		const csrf = (await opened.context.cookies(env.service.origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
		const r = await opened.context.request.patch(`${env.service.origin}/api/accounts/me/`, {
			data: { language },
			headers: { 'x-csrftoken': csrf },
			ignoreHTTPSErrors: true
		});
		expect(r.status()).toBe(200);
	};
	const recorder = (page: Page) =>
		page.evaluate(() => {
			const r = (window as any).__nuvraTestHooks.audioV3Recorder;
			return r
				? { status: r.status as string, errorName: r.errorName as string | null, recordingUuid: r.recordingUuid as string | null }
				: null;
		});
	const start = async (page: Page) => {
		await expect.poll(() => recorder(page), { timeout: 15000 }).not.toBeNull();
		const started = await page.evaluate((session) => (window as any).__nuvraTestHooks.audioV3Recorder.start(session), SESSION);
		expect(started, JSON.stringify(await recorder(page))).toBe(true);
		return (await recorder(page))!.recordingUuid!;
	};
	const stop = (page: Page) => page.evaluate(() => (window as any).__nuvraTestHooks.audioV3Recorder.stop());
	// Every record of the page's recording database, by store.
	const stored = (page: Page) =>
		page.evaluate(
			() =>
				new Promise<{ recordings: number; segments: number }>((resolve, reject) => {
					const request = indexedDB.open('nuvra-recording-v3', 3);
					request.onerror = () => reject(request.error);
					request.onsuccess = () => {
						const db = request.result;
						const tx = db.transaction(['recordings', 'recording-segments'], 'readonly');
						const a = tx.objectStore('recordings').count();
						const b = tx.objectStore('recording-segments').count();
						tx.oncomplete = () => {
							db.close();
							resolve({ recordings: a.result, segments: b.result });
						};
					};
				})
		);
	const view = (id: string) => env.service.control('GET', `recordings/${id}`) as Promise<RecordingView>;

	/** Every index below the declared count confirmed exactly once, all full but the last. */
	function expectDeliveredOnce(r: RecordingView, seconds: { min: number; max: number }) {
		const count = r.stop_counts.at(-1)!;
		expect(r.stop_counts).toEqual([count]);
		expect(r.confirmed_segment_indexes).toEqual([...Array(count).keys()]);
		expect(r.uploads_after_confirmation).toEqual({});
		expect(
			Object.values(r.upload_counts).every((n) => n === 1),
			JSON.stringify(r.upload_counts)
		).toBe(true);
		expect(r.segments.slice(0, -1).every((s) => s.byte_size === 320_000)).toBe(true);
		const total = r.segments.reduce((sum, s) => sum + s.byte_size, 0) / 32_000;
		expect(total).toBeGreaterThanOrEqual(seconds.min);
		expect(total).toBeLessThanOrEqual(seconds.max);
		expect(r.status).toBe('completed');
	}

	it('a 25-second recording reaches the service, each segment confirmed once, and leaves IndexedDB empty', async () => {
		const opened = await open();
		try {
			const { page } = opened;
			await page.goto(`${opened.origin}/dashboard`);
			const id = await start(page);
			const bar = page.getByTestId('capture-status-bar-v3');
			await bar.and(page.locator('[data-status="recording"]')).waitFor({ timeout: 10000 });
			// The recorder hears the voice (the clip has pauses: sampled until it moves).
			await expect
				.poll(() => page.evaluate(() => (window as any).__nuvraTestHooks.audioV3Recorder.level as number), { timeout: 5000 })
				.toBeGreaterThan(0);
			await page.waitForTimeout(12_000);
			// Segment 0 is already confirmed while the recording runs.
			expect((await view(id)).confirmed_segment_indexes).toEqual([0]);
			await page.screenshot({ path: join(SHOTS, 'recording-bar-en.png') });
			await page.waitForTimeout(13_000);
			await stop(page);
			await expect.poll(async () => (await view(id)).status, { timeout: 20000 }).toBe('completed');
			await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
			expectDeliveredOnce(await view(id), { min: 24, max: 27.5 });
			expect(await bar.count()).toBe(0);
			expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('nuvra.audio-v3.recording-owner.')))).toEqual(
				[]
			);
		} finally {
			await opened.context.close();
		}
	}, 90000);

	it('20 s without a connection in the middle loses nothing', async () => {
		const opened = await open();
		try {
			const { page, context } = opened;
			await page.goto(`${opened.origin}/dashboard`);
			const id = await start(page);
			await page.waitForTimeout(6_000);
			await context.setOffline(true);
			await page.waitForTimeout(20_000);
			// Still recording, the audio kept locally.
			expect((await recorder(page))!.status).toBe('recording');
			expect((await stored(page)).segments).toBeGreaterThanOrEqual(2);
			await context.setOffline(false);
			await page.waitForTimeout(6_000);
			await stop(page);
			await expect.poll(async () => (await view(id)).status, { timeout: 30000 }).toBe('completed');
			await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
			expectDeliveredOnce(await view(id), { min: 31, max: 34.5 });
		} finally {
			await opened.context.close();
		}
	}, 120000);

	it.each(['en', 'fr'] as const)(
		'a reload in the middle: the new page delivers what was stored and says so until the notice is closed (%s)',
		async (language) => {
			const opened = await open(language);
			try {
				const { page } = opened;
				await setLanguage(opened, language);
				page.on('dialog', (dialog) => void dialog.accept());
				await page.goto(`${opened.origin}/dashboard`);
				const id = await start(page);
				await page.waitForTimeout(21_500);
				expect((await stored(page)).segments + (await view(id)).confirmed_segment_indexes.length).toBeGreaterThanOrEqual(2);
				await page.reload();
				const toast = page.locator('[data-sonner-toast]', {
					hasText: language === 'fr' ? 'La page a été rechargée pendant un enregistrement' : 'The page was reloaded during a recording'
				});
				await toast.waitFor({ timeout: 15000 });
				const shown = Date.now();
				await settled(page);
				await page.screenshot({ path: join(SHOTS, `capture-lost-${language}.png`) });
				await expect.poll(async () => (await view(id)).status, { timeout: 20000 }).toBe('completed');
				await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
				// The two full segments written before the reload; the unsegmented tail went with the page.
				expectDeliveredOnce(await view(id), { min: 20, max: 20 });
				expect((await recorder(page))!.status).toBe('capture-lost');
				// Still there well after any toast's own time (4 s, 15 s for a loss), until closed.
				await page.waitForTimeout(Math.max(0, shown + 16_000 - Date.now()));
				expect(await toast.isVisible()).toBe(true);
				await toast.getByRole('button', { name: language === 'fr' ? 'Fermer' : 'Close' }).click();
				await toast.waitFor({ state: 'detached', timeout: 5000 });
			} finally {
				await opened.context.close();
			}
		},
		90000
	);

	it.each(['en', 'fr'] as const)(
		'the bar cancels after asking; the service is told and nothing stays (%s)',
		async (language) => {
			const opened = await open(language);
			try {
				const { page } = opened;
				await setLanguage(opened, language);
				await page.goto(`${opened.origin}/patients`);
				const id = await start(page);
				await page.waitForTimeout(3_000);
				await page.getByTestId('capture-status-bar-v3-cancel').click();
				const dialog = page.getByRole('alertdialog');
				await dialog.waitFor();
				await page.screenshot({ path: join(SHOTS, `cancel-dialog-${language}.png`) });
				await dialog.getByRole('button', { name: language === 'fr' ? 'Annuler quand même' : 'Cancel anyway' }).click();
				await expect.poll(async () => (await view(id)).cancel_requests, { timeout: 15000 }).toBe(1);
				await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
				expect((await recorder(page))!.status).toBe('idle');
				expect(await page.getByTestId('capture-status-bar-v3').count()).toBe(0);
			} finally {
				await opened.context.close();
			}
		},
		60000
	);
});
