// @vitest-environment node
// The legacy recording path recorded by the page itself from the legacy session page, in
// Chromium with a fake microphone playing a speech clip, against the local service: segments
// cut in the page, kept in IndexedDB and uploaded while the recording runs; 20 s without a
// connection; a reload in the middle, after which the recovery scanner of the new page
// delivers what the old one left.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { canRun, settled } from './harness';
import { BROWSER_HEADERS, openAccount, useMicrophoneSite } from './service';

const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const SHOTS = resolve(process.cwd(), 'test-artifacts/recording-legacy');
const FULL = 327_680;

interface LegacyView {
	recording_status: string;
	audio_segments_closed_at: string | null;
	confirmed_segment_indexes: number[];
	segments: { index: number; byte_size: number }[];
	upload_counts: Record<string, number>;
	uploads_after_confirmation: Record<string, number>;
	stop_counts: number[];
	stop_requests: number;
	client_instance_id: string;
}

describe.skipIf(!canRun)('legacy recording path in the page', () => {
	const env = useMicrophoneSite({ words: 'We spoke about the week, about sleep and about work. The client feels calmer.' });
	beforeAll(() => mkdirSync(SHOTS, { recursive: true }));
	beforeEach(async () => {
		await env.service.control('PUT', 'legacy-config', { extraUploadHeadersAllowed: BROWSER_HEADERS });
	});

	const open = async (language: 'en' | 'fr' = 'en') => {
		const opened = await openAccount(env, 'browser', {
			locale: language === 'fr' ? 'fr-FR' : 'en-US',
			init: () => {
				(window as unknown as { __nuvraTestHooks: object }).__nuvraTestHooks = {};
			}
		});
		if (language === 'fr') {
			const csrf = (await opened.context.cookies(env.service.origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
			const r = await opened.context.request.patch(`${env.service.origin}/api/accounts/me/`, {
				data: { language },
				headers: { 'x-csrftoken': csrf },
				ignoreHTTPSErrors: true
			});
			expect(r.status()).toBe(200);
		}
		opened.page.setDefaultTimeout(15_000);
		return opened;
	};
	/** A new session of the seeded patient, opened on its page. */
	const openSession = async (opened: Awaited<ReturnType<typeof open>>) => {
		const made = await env.service.control('POST', 'clinical/sessions', {
			fields: { patient_uuid: PATIENT, title: 'Legacy session', notes: '' }
		});
		await opened.page.goto(`${opened.origin}/sessions/${made.uuid}`);
		await opened.page.waitForSelector('[data-page="/(app)/sessions/[id]"]', { timeout: 30_000 });
		return made.uuid as string;
	};
	const shoot = async (page: Page, name: string) => {
		await page.evaluate(() => document.fonts.ready);
		await settled(page);
		await page.screenshot({ path: join(SHOTS, `${name}.png`) });
	};
	const engine = (page: Page) =>
		page.evaluate(() => {
			const e = (window as any).__nuvraTestHooks.legacySessionRecorder;
			return e
				? {
						phase: e.phase as string,
						uuid: (e.recording?.uuid ?? null) as string | null,
						duration: e.liveCapture.duration as number,
						level: e.liveCapture.audioLevel as number
					}
				: null;
		});
	let startedAt = 0;
	/** The longest the recording can have run: from the Start click to the end of the Stop. */
	const wallSeconds = () => (Date.now() - startedAt) / 1000;
	/** Start on the page; the recording's UUID once the engine has it. */
	const start = async (page: Page) => {
		startedAt = Date.now();
		await page.getByTestId('legacy-capture-start').click();
		await page.getByTestId('legacy-capture-live').waitFor();
		await expect.poll(async () => (await engine(page))?.phase, { timeout: 15000 }).toBe('recording');
		return (await engine(page))!.uuid!;
	};
	const stop = async (page: Page) => {
		await page.getByTestId('legacy-capture-stop').click();
		await expect.poll(async () => (await engine(page))?.phase, { timeout: 20000 }).toBe('idle');
		return (await engine(page))!.uuid;
	};
	// What the page's outbox holds.
	const stored = (page: Page) =>
		page.evaluate(
			() =>
				new Promise<{ recordings: number; segments: number }>((resolve, reject) => {
					const request = indexedDB.open('nuvra-recording-audio-v2', 2);
					request.onerror = () => reject(request.error);
					request.onsuccess = () => {
						const db = request.result;
						const tx = db.transaction(['recordings', 'segments'], 'readonly');
						const a = tx.objectStore('recordings').count();
						const b = tx.objectStore('segments').count();
						tx.oncomplete = () => {
							db.close();
							resolve({ recordings: a.result, segments: b.result });
						};
					};
				})
		);
	const view = (id: string) => env.service.control('GET', `legacy-recordings/${id}`) as Promise<LegacyView>;

	/** Every index below the declared count confirmed exactly once, all full but the last. */
	function expectDeliveredOnce(r: LegacyView, seconds: { min: number; max: number }) {
		const count = r.stop_counts.at(-1)!;
		expect(r.stop_counts).toEqual([count]);
		expect(r.confirmed_segment_indexes).toEqual([...Array(count).keys()]);
		expect(r.uploads_after_confirmation).toEqual({});
		expect(
			Object.values(r.upload_counts).every((n) => n === 1),
			JSON.stringify(r.upload_counts)
		).toBe(true);
		expect(r.segments.slice(0, -1).every((s) => s.byte_size === FULL)).toBe(true);
		const total = r.segments.reduce((sum, s) => sum + s.byte_size, 0) / 32_000;
		expect(total).toBeGreaterThanOrEqual(seconds.min);
		expect(total).toBeLessThanOrEqual(seconds.max);
		expect(r.recording_status).toBe('closed');
	}

	it('25 seconds and stop: segments 0 to 2 delivered once each, and IndexedDB left empty', async () => {
		const opened = await open();
		try {
			const { page } = opened;
			await openSession(opened);
			const id = await start(page);
			await expect.poll(async () => (await engine(page))!.level, { timeout: 5000 }).toBeGreaterThan(0);
			await page.waitForTimeout(12_000);
			// Segment 0 is delivered while the recording runs.
			expect((await view(id)).confirmed_segment_indexes).toEqual([0]);
			expect((await engine(page))!.duration).toBeGreaterThanOrEqual(11);
			await shoot(page, 'page-recording-en');
			// Stopped once the page has heard 25 s.
			await expect.poll(async () => (await engine(page))!.duration, { timeout: 20000, interval: 250 }).toBeGreaterThanOrEqual(25);
			expect(await stop(page)).toBe(id);
			const wall = wallSeconds();
			await expect.poll(async () => (await view(id)).recording_status, { timeout: 20000 }).toBe('closed');
			await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
			const r = await view(id);
			expect(r.segments.map((s) => s.index)).toEqual([0, 1, 2]);
			expectDeliveredOnce(r, { min: 25, max: Math.min(wall, 32) });
			expect(r.stop_requests).toBe(1);
			expect((await engine(page))!.phase).toBe('idle');
		} finally {
			await opened.context.close();
		}
	}, 90000);

	it('20 s without a connection in the middle loses nothing (in French)', async () => {
		const opened = await open('fr');
		try {
			const { page, context } = opened;
			await openSession(opened);
			const id = await start(page);
			await page.waitForTimeout(6_000);
			await context.setOffline(true);
			await page.waitForTimeout(20_000);
			// Still recording; the audio of the last 20 s kept locally.
			expect((await engine(page))!.phase).toBe('recording');
			expect((await stored(page)).segments).toBeGreaterThanOrEqual(2);
			await shoot(page, 'page-offline-fr');
			await context.setOffline(false);
			await page.waitForTimeout(6_000);
			expect(await stop(page)).toBe(id);
			const wall = wallSeconds();
			await expect.poll(async () => (await view(id)).recording_status, { timeout: 30000 }).toBe('closed');
			await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
			expectDeliveredOnce(await view(id), { min: 31, max: wall });
		} finally {
			await opened.context.close();
		}
	}, 120000);

	it('a reload in the middle: the new page finishes what the old one stored', async () => {
		const opened = await open();
		try {
			const { page } = opened;
			await openSession(opened);
			// The service takes no segment for now: what the page cuts stays in IndexedDB.
			await env.service.control('POST', 'faults', {
				match: { endpoint: 'legacy-upload-url' },
				times: 1000,
				action: { status: 503, json: { code: 'busy', message: 'Try again later.' } }
			});
			const id = await start(page);
			await page.waitForTimeout(22_000);
			expect((await stored(page)).segments).toBe(2);
			await page.reload();
			await env.service.control('DELETE', 'faults');
			// The old page's record turns stale after 30 s; the scanner's next pass delivers it.
			await expect.poll(async () => (await view(id)).confirmed_segment_indexes, { timeout: 100000, interval: 2000 }).toEqual([0, 1]);
			await expect.poll(() => stored(page), { timeout: 10000 }).toEqual({ recordings: 0, segments: 0 });
			const r = await view(id);
			expect(r.segments.map((s) => s.byte_size)).toEqual([FULL, FULL]);
			expect(r.uploads_after_confirmation).toEqual({});
			expect((await engine(page))!.phase).toBe('idle');
		} finally {
			await opened.context.close();
		}
	}, 150000);
});
