// The browser recording's upload session over the real IndexedDB store (fake-indexeddb):
// segment cuts, the serial write and upload queues, retries and terminal refusals, stop and
// finalize, a failed local write, and the storage readiness check.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import { createIndexedDbRecordingStorage, type RecordingAudioStorage } from '$lib/recording/legacy/storage';
import { TerminalSegmentRecoveryError, type LegacySegmentService, type SegmentMetadata } from '$lib/recording/legacy/service';
import {
	checkStorageReadiness,
	RecordingStorageQuotaError,
	RecordingUploadSession,
	REQUIRED_STORAGE_BYTES
} from '$lib/recording/legacy/upload-session';

const REC = '0f8fad5b-d9cb-469f-a165-70867728950e';
const CHUNK = 8192;
const chunk = (fill: number) => new Int16Array(CHUNK / 2).fill(fill).buffer;

type Step = 'uploadUrl' | 'putBytes' | 'complete';

/** A service that confirms what it receives, with failures scripted per step and index. */
function segmentService(fail: (step: Step, index: number, attempt: number) => Error | null = () => null) {
	const attempts = new Map<string, number>();
	const confirmed = new Map<number, number>();
	const calls: string[] = [];
	const check = (step: Step, index: number) => {
		const key = `${step}:${index}`;
		const n = (attempts.get(key) ?? 0) + 1;
		attempts.set(key, n);
		calls.push(key);
		const error = fail(step, index, n);
		if (error) throw error;
	};
	const service: LegacySegmentService = {
		async uploadUrl(_uuid, m: SegmentMetadata) {
			check('uploadUrl', m.segment_index);
			return { upload_url: `https://upload.invalid/${m.segment_index}`, method: 'PUT', headers: {} };
		},
		async putBytes(target) {
			check('putBytes', Number(target.upload_url.split('/').pop()));
		},
		async complete(_uuid, m) {
			check('complete', m.segment_index);
			confirmed.set(m.segment_index, m.byte_size);
		},
		async status() {
			return {
				confirmed_segment_indexes: [...confirmed.keys()],
				confirmed_segment_count: confirmed.size,
				audio_segments_closed_at: null,
				recording_status: 'recording'
			};
		}
	};
	return { service, confirmed, calls, attempts };
}

const sufficient = async () => ({
	sufficient: true,
	persistent: true,
	availableBytes: 10 ** 10,
	requiredBytes: REQUIRED_STORAGE_BYTES,
	reason: 'persistent_granted' as const
});

describe('upload session', () => {
	let storage: RecordingAudioStorage;
	let waits: number[];
	beforeEach(() => {
		storage = createIndexedDbRecordingStorage(new IDBFactory());
		waits = [];
	});
	afterEach(() => {
		vi.useRealTimers();
	});

	const session = (segments: LegacySegmentService, store: RecordingAudioStorage = storage) =>
		new RecordingUploadSession({
			sessionUuid: 'session-1',
			recordingUuid: REC,
			ownerClientId: 'client-1',
			storage: store,
			segments,
			readiness: sufficient,
			wait: async (ms) => void waits.push(ms)
		});

	it('cuts a segment at 40 chunks (327,680 bytes, 10,240 ms, index 0) and a stop after 45 chunks a second of 40,960 bytes', async () => {
		const { service, confirmed } = segmentService();
		const s = session(service);
		await s.prepare();
		for (let i = 0; i < 39; i++) s.appendChunk(chunk(i));
		await vi.waitFor(async () => expect(await storage.getSegments(REC)).toEqual([]));
		s.appendChunk(chunk(39));
		await vi.waitFor(async () => expect((await storage.getSegments(REC)).length).toBe(1));
		const [first] = await storage.getSegments(REC);
		expect(first).toMatchObject({
			id: `${REC}:000000`,
			segment_index: 0,
			byte_size: 327_680,
			duration_ms: 10_240,
			sessionUuid: 'session-1'
		});
		expect(first.checksum_sha256).toMatch(/^[0-9a-f]{64}$/);
		// The chunks in order: the first sample of chunk 39 sits at byte 39 × 8,192.
		expect(new Int16Array(first.bytes)[(39 * CHUNK) / 2]).toBe(39);
		for (let i = 40; i < 45; i++) s.appendChunk(chunk(i));
		const result = await s.stopAndFinalize();
		expect(result.segmentCount).toBe(2);
		const stored = await storage.getRecording(REC);
		expect(stored).toMatchObject({ status: 'pending_stop', expectedSegmentCount: 2, captureClosedAt: result.captureClosedAt });
		await s.uploadsSettled();
		expect([...confirmed]).toEqual([
			[0, 327_680],
			[1, 40_960]
		]);
		// Not declared yet: the record stays until the stop manifest is.
		expect(await storage.getRecording(REC)).toBeDefined();
		await s.markStopManifestDeclared();
		expect(await storage.getRecording(REC)).toBeUndefined();
		expect(await storage.getAllSegments()).toEqual([]);
	});

	it.each([
		{
			name: 'two failures, then success',
			fail: (step: Step, _i: number, n: number) =>
				step === 'putBytes' && n <= 2 ? new Error('Audio segment S3 upload failed with 503.') : null,
			waits: [300, 600],
			kept: false,
			tries: 3
		},
		{
			name: 'four failures: kept for recovery',
			fail: (step: Step) => (step === 'uploadUrl' ? new Error('offline') : null),
			waits: [300, 600, 1200],
			kept: true,
			tries: 4
		},
		{
			name: 'a terminal complete: no retry',
			fail: (step: Step) =>
				step === 'complete' ? new TerminalSegmentRecoveryError('Recording is already finalized (recording_already_finalized).') : null,
			waits: [],
			kept: true,
			tries: 1
		}
	])('uploads with up to four tries: $name', async ({ fail, waits: expectedWaits, kept, tries }) => {
		const { service, attempts } = segmentService(fail);
		const s = session(service);
		await s.prepare();
		s.startUploading();
		for (let i = 0; i < 40; i++) s.appendChunk(chunk(1));
		await vi.waitFor(() => expect(attempts.get('uploadUrl:0') ?? 0).toBeGreaterThan(0));
		await vi.waitFor(async () => {
			await s.uploadsSettled();
			expect(attempts.get('uploadUrl:0')).toBe(tries);
		});
		await s.uploadsSettled();
		expect(waits).toEqual(expectedWaits);
		expect((await storage.getSegments(REC)).length).toBe(kept ? 1 : 0);
	});

	it('a failed local write gives the index back and writes the same audio again under it', async () => {
		let failures = 1;
		const flaky: RecordingAudioStorage = {
			...storage,
			async putSegment(segment) {
				if (failures-- > 0) throw new Error('QuotaExceededError');
				await storage.putSegment(segment);
			}
		};
		const { service } = segmentService();
		const s = session(service, flaky);
		await s.prepare();
		for (let i = 0; i < 40; i++) s.appendChunk(chunk(7));
		// The write of segment 0 failed; the next chunk triggers another flush of the same audio.
		await new Promise((r) => setTimeout(r, 20));
		expect(await storage.getSegments(REC)).toEqual([]);
		for (let i = 0; i < 5; i++) s.appendChunk(chunk(8));
		const { segmentCount } = await s.stopAndFinalize();
		const stored = await storage.getSegments(REC);
		// Same index 0 for the retried audio, never a segment larger than the cut.
		expect(stored.map((x) => [x.segment_index, x.byte_size])).toEqual([
			[0, 327_680],
			[1, 40_960]
		]);
		expect(segmentCount).toBe(2);
		expect(new Int16Array(stored[0].bytes)[0]).toBe(7);
	});

	it('a stop while a write keeps failing rejects, and the audio stays buffered', async () => {
		const broken: RecordingAudioStorage = { ...storage, putSegment: async () => Promise.reject(new Error('disk gone')) };
		const s = session(segmentService().service, broken);
		await s.prepare();
		for (let i = 0; i < 3; i++) s.appendChunk(chunk(1));
		await expect(s.stopAndFinalize()).rejects.toThrow('disk gone');
		expect((await storage.getRecording(REC))?.status).toBe('active');
	});

	it('prepare marks the record active and refreshes its heartbeat every 5 s until released; abort deletes everything', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
		vi.setSystemTime(new Date('2026-12-16T10:00:00.000Z'));
		const s = session(segmentService().service);
		await s.prepare();
		expect(await storage.getRecording(REC)).toMatchObject({
			status: 'active',
			ownerClientId: 'client-1',
			lastHeartbeatAt: '2026-12-16T10:00:00.000Z',
			expectedSegmentCount: null
		});
		await vi.advanceTimersByTimeAsync(5_000);
		await vi.waitFor(async () => expect((await storage.getRecording(REC))?.lastHeartbeatAt).toBe('2026-12-16T10:00:05.000Z'));
		s.release();
		await vi.advanceTimersByTimeAsync(10_000);
		expect((await storage.getRecording(REC))?.lastHeartbeatAt).toBe('2026-12-16T10:00:05.000Z');
		s.appendChunk(chunk(1));
		await s.abort();
		expect(await storage.getRecording(REC)).toBeUndefined();
	});

	it('refuses to prepare when the browser grants too little storage, without writing anything', async () => {
		const s = new RecordingUploadSession({
			sessionUuid: 'session-1',
			recordingUuid: REC,
			ownerClientId: 'client-1',
			storage,
			segments: segmentService().service,
			readiness: () =>
				checkStorageReadiness(false, { persist: async () => false, estimate: async () => ({ quota: 500_000_000, usage: 100_000_000 }) })
		});
		const error = await s.prepare().catch((e) => e);
		expect(error).toBeInstanceOf(RecordingStorageQuotaError);
		expect(error.readiness).toMatchObject({ sufficient: false, availableBytes: 400_000_000, reason: 'quota_insufficient' });
		expect(await storage.getAllRecordings()).toEqual([]);
	});
});

describe('storage readiness', () => {
	it.each([
		{ name: 'desktop', desktop: true, manager: undefined, expected: { sufficient: true, reason: 'tauri_native_store', persistent: true } },
		{ name: 'no storage manager', desktop: false, manager: undefined, expected: { sufficient: null, reason: 'storage_api_unavailable' } },
		{
			name: 'estimate throws',
			desktop: false,
			manager: { persist: async () => true, estimate: async () => Promise.reject(new Error('x')) },
			expected: { sufficient: null, reason: 'estimate_unavailable', persistent: true }
		},
		{
			name: 'no quota',
			desktop: false,
			manager: { estimate: async () => ({ usage: 5 }) },
			expected: { sufficient: null, reason: 'estimate_unavailable', persistent: null }
		},
		{
			name: 'enough, persisted',
			desktop: false,
			manager: { persist: async () => true, estimate: async () => ({ quota: 432_000_000 }) },
			expected: { sufficient: true, reason: 'persistent_granted', availableBytes: 432_000_000 }
		},
		{
			name: 'enough, not persisted',
			desktop: false,
			manager: { persisted: async () => false, estimate: async () => ({ quota: 10 ** 9, usage: 1 }) },
			expected: { sufficient: true, reason: 'persistent_denied' }
		},
		{
			name: 'persist throws',
			desktop: false,
			manager: { persist: async () => Promise.reject(new Error('x')), estimate: async () => ({ quota: 10 ** 9 }) },
			expected: { sufficient: true, persistent: null, reason: 'persistent_denied' }
		},
		{
			name: 'one byte short',
			desktop: false,
			manager: { persist: async () => true, estimate: async () => ({ quota: 432_000_000, usage: 1 }) },
			expected: { sufficient: false, reason: 'quota_insufficient' }
		}
	])('$name', async ({ desktop, manager, expected }) => {
		expect(await checkStorageReadiness(desktop, manager)).toMatchObject({ requiredBytes: 432_000_000, ...expected });
	});
});
