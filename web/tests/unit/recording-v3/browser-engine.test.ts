// @vitest-environment node
// The page's own recording path, outside a browser: IndexedDB is fake-indexeddb, time is
// faked where the retry timings are checked (with an in-memory store there: IndexedDB needs
// real ticks).
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WavSegmenter, durationMsOf, wavHeader } from '$lib/recording/v3/browser/wav-segmenter';
import { createIndexedDbRecordingStore, DB_NAME } from '$lib/recording/v3/browser/store';
import { checkStorageReadiness, createBrowserAudioV3Engine, RecordingStorageQuotaError } from '$lib/recording/v3/browser/engine.svelte';
import { TerminalSegmentError, uploadSegment } from '$lib/recording/v3/browser/upload';
import { createBrowserDelivery } from '$lib/recording/v3/browser/delivery.svelte';
import type { BrowserPcmHandlers } from '$lib/recording/shared/capture';
import { answer, offline, scriptedService } from './fakes';
import { memoryStore, ramp } from './browser-fakes';

beforeEach(() => {
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const freshStore = () => createIndexedDbRecordingStore(() => new IDBFactory());
const pcmOf = (wav: Uint8Array) => wav.subarray(44);
const sha = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
const SECOND = 16_000;

describe('WAV segmenter', () => {
	it('cuts 25 s pushed in odd chunks into two 10 s segments and a 5 s tail, samples in order', () => {
		const segmenter = new WavSegmenter();
		const segments = [];
		let sent = 0;
		while (sent < 25 * SECOND) {
			const n = Math.min(1_237, 25 * SECOND - sent);
			segments.push(...segmenter.push(ramp(n, sent)));
			sent += n;
		}
		segments.push(segmenter.flush()!);
		expect(segmenter.flush()).toBeNull();
		expect(segments.map((s) => [s.index, s.sampleCount, s.durationMs, s.wav.byteLength])).toEqual([
			[0, 160_000, 10_000, 320_044],
			[1, 160_000, 10_000, 320_044],
			[2, 80_000, 5_000, 160_044]
		]);
		const all = new Int16Array(25 * SECOND);
		let at = 0;
		for (const s of segments) {
			const view = new DataView(s.wav.buffer, 44);
			for (let i = 0; i < s.sampleCount; i++) all[at++] = view.getInt16(i * 2, true);
		}
		const expected = ramp(25 * SECOND);
		expect(all.findIndex((v, i) => v !== expected[i])).toBe(-1);
	});

	it('writes the canonical header and rounds durations half up', () => {
		const header = wavHeader(160_000);
		const view = new DataView(header.buffer);
		expect(new TextDecoder().decode(header.subarray(0, 4))).toBe('RIFF');
		expect([
			view.getUint32(4, true),
			view.getUint16(20, true),
			view.getUint16(22, true),
			view.getUint32(24, true),
			view.getUint32(28, true)
		]).toEqual([160_036, 1, 1, 16_000, 32_000]);
		expect([view.getUint16(32, true), view.getUint16(34, true), view.getUint32(40, true)]).toEqual([2, 16, 160_000]);
		expect([1, 7, 8, 24, 16_000].map(durationMsOf)).toEqual([0, 0, 1, 2, 1_000]);
		expect(new WavSegmenter().push(new Int16Array(0))).toEqual([]);
	});
});

describe('storage readiness', () => {
	it.each([
		{
			name: '400,000,000 bytes free refuses',
			storage: { persist: async () => true, estimate: async () => ({ quota: 500_000_000, usage: 100_000_000 }) },
			refused: 400_000_000
		},
		{
			name: 'usage above quota counts as 0 free',
			storage: { persist: async () => true, estimate: async () => ({ quota: 1, usage: 5 }) },
			refused: 0
		},
		{
			name: 'exactly 432,000,000 bytes free proceeds',
			storage: { persist: async () => true, estimate: async () => ({ quota: 432_000_000, usage: 0 }) },
			refused: null
		},
		{ name: 'no estimate proceeds', storage: { persist: async () => true, estimate: async () => ({}) }, refused: null },
		{
			name: 'a failing estimate proceeds',
			storage: {
				persist: async () => {
					throw new Error('x');
				},
				estimate: async () => {
					throw new Error('y');
				}
			},
			refused: null
		},
		{ name: 'no storage manager proceeds', storage: undefined, refused: null }
	])('$name', async ({ storage, refused }) => {
		const outcome = checkStorageReadiness(storage as never);
		if (refused === null) await expect(outcome).resolves.toBeUndefined();
		else {
			await expect(outcome).rejects.toBeInstanceOf(RecordingStorageQuotaError);
			await expect(outcome).rejects.toThrow(
				`Insufficient local storage to start a recording: ${refused} bytes available, 432000000 bytes required.`
			);
		}
	});
});

function fakeCapture() {
	const state = { handlers: null as BrowserPcmHandlers | null, stopped: 0 };
	return {
		state,
		startCapture: async (_device: string | null, handlers: BrowserPcmHandlers) => {
			state.handlers = handlers;
			return { inputSampleRate: 48_000, stop: async () => void (state.stopped += 1) };
		}
	};
}

describe('browser engine', () => {
	it('stores 25 s as three segments in IndexedDB and marks the recording stopped', async () => {
		const store = freshStore();
		const capture = fakeCapture();
		const engine = createBrowserAudioV3Engine(
			{ onLoss: vi.fn() },
			{ store, startCapture: capture.startCapture, now: () => 1_700_000_000_000 }
		);
		expect(await engine.start(null)).toBe(true);
		const id = engine.recordingId!;
		expect(await store.getRecording(id)).toEqual({ recordingId: id, status: 'recording', createdAt: 1_700_000_000_000, segmentCount: 0 });
		for (let sent = 0; sent < 25 * SECOND; sent += 4_000) capture.state.handlers!.onPcm(ramp(4_000, sent));
		await engine.stop();
		expect(engine.status).toBe('idle');
		expect(capture.state.stopped).toBe(1);
		expect(await store.getRecording(id)).toMatchObject({ status: 'stopped', segmentCount: 3 });
		const pending = await store.listPendingSegments(id);
		expect(pending.map((p) => p.index)).toEqual([0, 1, 2]);
		expect((await pending[2].bytes()).byteLength).toBe(160_044);
	});

	it('a failed write ends the capture as "BrowserPersistenceFailed" and nothing is retried', async () => {
		const mem = memoryStore();
		const appends = vi.fn(async () => {
			throw Object.assign(new Error('quota'), { name: 'QuotaExceededError' });
		});
		mem.store.appendSegment = appends;
		const capture = fakeCapture();
		const onLoss = vi.fn();
		const engine = createBrowserAudioV3Engine({ onLoss }, { store: mem.store, startCapture: capture.startCapture, now: () => 0 });
		await engine.start(null);
		capture.state.handlers!.onPcm(ramp(2 * 160_000));
		await vi.waitFor(() => expect(onLoss).toHaveBeenCalledWith('BrowserPersistenceFailed'));
		expect(engine).toMatchObject({ status: 'error', errorName: 'QuotaExceededError' });
		expect(appends).toHaveBeenCalledTimes(1);
		expect(capture.state.stopped).toBe(1);
		capture.state.handlers!.onPcm(ramp(160_000));
		await engine.stop();
		expect(appends).toHaveBeenCalledTimes(1);
		expect(mem.recordings.values().next().value?.status).toBe('recording');
	});

	it('reports a lost track, and mutes as incidents', async () => {
		const capture = fakeCapture();
		const onLoss = vi.fn();
		const onIncident = vi.fn();
		const engine = createBrowserAudioV3Engine(
			{ onLoss, onIncident },
			{ store: memoryStore().store, startCapture: capture.startCapture, now: () => 0 }
		);
		await engine.start(null);
		capture.state.handlers!.onMuted!();
		expect(engine.signalLost).toBe(true);
		capture.state.handlers!.onUnmuted!();
		expect(engine.signalLost).toBe(false);
		expect(onIncident.mock.calls).toEqual([
			['microphone_track_muted', { track_state: 'muted' }],
			['microphone_track_unmuted', { track_state: 'unmuted' }]
		]);
		capture.state.handlers!.onEnded!();
		await vi.waitFor(() => expect(onLoss).toHaveBeenCalledWith('CaptureLost'));
		expect(engine.status).toBe('idle');
	});

	it('a start refused for storage leaves no recording behind', async () => {
		const mem = memoryStore();
		const engine = createBrowserAudioV3Engine(
			{ onLoss: vi.fn() },
			{
				store: mem.store,
				startCapture: fakeCapture().startCapture,
				now: () => 0,
				storage: { persist: async () => true, estimate: async () => ({ quota: 1_000, usage: 0 }) }
			}
		);
		expect(await engine.start(null)).toBe(false);
		expect(engine).toMatchObject({ status: 'error', errorName: 'RecordingStorageQuotaError' });
		expect(mem.recordings.size).toBe(0);
	});
});

async function storedRecording(seconds: number) {
	const mem = memoryStore();
	const segmenter = new WavSegmenter();
	await mem.store.createRecording('rec-1', 0);
	for (const s of [...segmenter.push(ramp(seconds * SECOND)), segmenter.flush()!]) await mem.store.appendSegment('rec-1', s);
	return mem;
}

describe('segment upload', () => {
	it('follows the upload answer exactly and sends the audio without its header, then forgets it', async () => {
		const mem = await storedRecording(5);
		const svc = scriptedService({
			uploadUrl: () =>
				answer(200, {
					upload_url: 'https://storage.test/put/abc?X-Sig=1',
					method: 'POST',
					headers: { 'Content-Type': 'audio/x-raw', 'x-amz-meta': 'a' }
				})
		});
		const puts: { url: string; init: any }[] = [];
		const put = async (url: string, init: any) => (puts.push({ url, init }), { ok: true, status: 200 });
		const [segment] = await mem.store.listPendingSegments('rec-1');
		const wav = await segment.bytes();
		await uploadSegment({ service: svc.service, store: mem.store, put }, 'rec-1', 'client-1', segment);
		const metadata = { client_instance_id: 'client-1', segment_index: 0, byte_size: 160_000, checksum_sha256: sha(pcmOf(wav)) };
		expect(svc.calls.map((c) => [c.op, c.body])).toEqual([
			['uploadUrl', metadata],
			['complete', metadata]
		]);
		expect(puts).toHaveLength(1);
		expect(puts[0].url).toBe('https://storage.test/put/abc?X-Sig=1');
		expect(puts[0].init.method).toBe('POST');
		expect(puts[0].init.headers).toEqual({ 'Content-Type': 'audio/x-raw', 'x-amz-meta': 'a' });
		expect(Buffer.from(puts[0].init.body).equals(Buffer.from(pcmOf(wav)))).toBe(true);
		expect(await mem.store.listPendingSegments('rec-1')).toEqual([]);
	});

	it.each([
		{
			name: 'upload-url refused',
			script: { uploadUrl: () => answer(503, undefined, 'unavailable', 'Try later.') },
			put: { ok: true, status: 200 },
			message: 'Try later.'
		},
		{ name: 'no answer', script: { uploadUrl: () => offline() }, put: { ok: true, status: 200 }, message: 'Segment upload failed.' },
		{ name: 'the presigned target refusing', script: {}, put: { ok: false, status: 403 }, message: 'Segment S3 PUT failed with 403.' },
		{
			name: 'complete refused',
			script: { complete: () => answer(500, undefined, 'server_error', 'Boom.') },
			put: { ok: true, status: 200 },
			message: 'Boom.'
		}
	])('$name: four attempts, 300, 600 and 1,200 ms apart, then the last error; the segment stays', async ({ script, put, message }) => {
		const mem = await storedRecording(5);
		const svc = scriptedService(script);
		const times: number[] = [];
		const origin = svc.service.uploadUrl;
		// Time is faked from the first attempt on (hashing before it runs on real time).
		svc.service.uploadUrl = async (id, body) => {
			if (times.length === 0) vi.useFakeTimers();
			times.push(Date.now());
			return origin(id, body);
		};
		const [segment] = await mem.store.listPendingSegments('rec-1');
		const failure = uploadSegment({ service: svc.service, store: mem.store, put: async () => put }, 'rec-1', 'client-1', segment).catch(
			(e) => e
		);
		await vi.waitFor(() => expect(times).toHaveLength(1), { interval: 5 });
		await vi.advanceTimersByTimeAsync(3_000);
		const error = await failure;
		expect(error).toBeInstanceOf(Error);
		expect(error.message).toBe(message);
		expect(times.map((t) => t - times[0])).toEqual([0, 300, 900, 2_100]);
		expect((await mem.store.listPendingSegments('rec-1')).map((s) => s.index)).toEqual([0]);
	});

	it('"recording_segments_closed" is terminal: not retried, and the segment stays', async () => {
		const mem = await storedRecording(5);
		const svc = scriptedService({
			uploadUrl: () => answer(409, undefined, 'recording_segments_closed', 'This recording no longer accepts audio segments.')
		});
		const [segment] = await mem.store.listPendingSegments('rec-1');
		await expect(
			uploadSegment({ service: svc.service, store: mem.store, put: async () => ({ ok: true, status: 200 }) }, 'rec-1', 'c', segment)
		).rejects.toBeInstanceOf(TerminalSegmentError);
		expect(svc.of('uploadUrl')).toHaveLength(1);
		expect((await mem.store.listPendingSegments('rec-1')).map((s) => s.index)).toEqual([0]);
	});
});

describe('background stop and cancel', () => {
	const okPut = async () => ({ ok: true, status: 200 });

	it('declares the stop with the stored count before any upload, drains everything, then deletes the recording', async () => {
		const mem = await storedRecording(25);
		const svc = scriptedService();
		const claims = { end: vi.fn() };
		const delivery = createBrowserDelivery(svc.service, { store: mem.store, put: okPut, claims });
		expect(await delivery.stopAndDrain('rec-1', 'client-1')).toBe('done');
		expect(svc.calls.map((c) => `${c.op}${c.body.segment_index ?? ''}`)).toEqual([
			'stop',
			'uploadUrl0',
			'complete0',
			'uploadUrl1',
			'complete1',
			'uploadUrl2',
			'complete2'
		]);
		expect(svc.of('stop')[0].body).toEqual({ segment_count: 3, client_instance_id: 'client-1' });
		expect(mem.recordings.size).toBe(0);
		expect(claims.end).toHaveBeenCalledWith('rec-1');
	});

	it('the same recording is never stopped twice at once', async () => {
		const mem = await storedRecording(5);
		const delivery = createBrowserDelivery(scriptedService().service, { store: mem.store, put: okPut, claims: { end: () => {} } });
		const [first, second] = await Promise.all([delivery.stopAndDrain('rec-1', 'c'), delivery.stopAndDrain('rec-1', 'c')]);
		expect([first, second]).toEqual(['done', 'busy']);
	});

	it.each([
		{
			action: 'stopAndDrain' as const,
			op: 'stop' as const,
			incident: 'stop_drain_failed',
			phase: 'stop_and_drain',
			message: 'Recording stop failed.'
		},
		{
			action: 'cancelAndDiscard' as const,
			op: 'cancel' as const,
			incident: 'browser_cancel_delivery_failed',
			phase: 'cancel_and_discard',
			message: 'Recording cancel failed.'
		}
	])(
		'$action: the $op request is tried 4 times (500, 1,000, 2,000 ms), then reported and the audio kept',
		async ({ action, op, incident, phase }) => {
			vi.useFakeTimers();
			const mem = await storedRecording(5);
			const times: number[] = [];
			const t0 = Date.now();
			const svc = scriptedService({ [op]: () => (times.push(Date.now() - t0), answer(503, undefined, 'unavailable')) });
			const delivery = createBrowserDelivery(svc.service, { store: mem.store, put: okPut, claims: { end: () => {} } });
			const running = delivery[action]('rec-1', 'client-1');
			expect(delivery.stopLive).toBeDefined();
			await vi.advanceTimersByTimeAsync(4_000);
			expect(await running).toBe('failed');
			expect(times).toEqual([0, 500, 1_500, 3_500]);
			expect(svc.of('incident').map((c) => [c.body.source, c.body.code, c.body.details])).toEqual([['browser', incident, { phase }]]);
			expect(svc.of('uploadUrl')).toHaveLength(0);
			expect(mem.recordings.has('rec-1')).toBe(true);
		}
	);

	it('a cancel tells the service, then deletes the audio', async () => {
		const mem = await storedRecording(15);
		const svc = scriptedService();
		const delivery = createBrowserDelivery(svc.service, { store: mem.store, put: okPut, claims: { end: () => {} } });
		expect(await delivery.cancelAndDiscard('rec-1', 'client-1')).toBe('done');
		expect(svc.calls.map((c) => [c.op, c.body])).toEqual([['cancel', { client_instance_id: 'client-1' }]]);
		expect(mem.recordings.size).toBe(0);
	});
});

describe('live delivery', () => {
	it('pumps stored segments every 2 s and stops the recording when the heartbeat no longer reads "recording"', async () => {
		vi.useFakeTimers();
		const mem = await storedRecording(15);
		let status = 'recording';
		const svc = scriptedService({ heartbeat: () => answer(200, { status }) });
		const delivery = createBrowserDelivery(svc.service, {
			store: mem.store,
			put: async () => ({ ok: true, status: 200 }),
			claims: { end: () => {} }
		});
		const onStopRequest = vi.fn();
		await delivery.begin({ recordingId: 'rec-1', sessionUuid: 's', clientInstanceId: 'client-1', onStopRequest });
		await vi.advanceTimersByTimeAsync(1_999);
		expect(svc.of('uploadUrl')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		await vi.waitFor(() => expect(svc.of('complete').map((c) => c.body.segment_index)).toEqual([0, 1]), { interval: 5 });
		await vi.advanceTimersByTimeAsync(28_000);
		expect(svc.of('heartbeat')).toHaveLength(1);
		expect(onStopRequest).not.toHaveBeenCalled();
		status = 'interrupted';
		await vi.advanceTimersByTimeAsync(30_000);
		expect(onStopRequest).toHaveBeenCalledWith('RecordingInvalidated');
		delivery.stopLive('rec-1');
		await vi.advanceTimersByTimeAsync(60_000);
		expect(svc.of('heartbeat')).toHaveLength(2);
	});
});

it('the database is "nuvra-recording-v3" version 3 with exactly the two stores', async () => {
	const factory = new IDBFactory();
	const store = createIndexedDbRecordingStore(() => factory);
	await store.listRecordingIds();
	const db = await new Promise<IDBDatabase>((resolve) => {
		const r = factory.open(DB_NAME);
		r.onsuccess = () => resolve(r.result);
	});
	expect([db.version, [...db.objectStoreNames].sort()]).toEqual([3, ['recording-segments', 'recordings']]);
	db.close();
});
