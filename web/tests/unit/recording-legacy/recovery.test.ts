// Recovery of recordings left in the outbox, over the real IndexedDB store (fake-indexeddb):
// which records are candidates, the steps of one recovery against a scripted service, and the
// scanner's single flight and back-off under fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import {
	createIndexedDbRecordingStorage,
	segmentId,
	type RecordingAudioStorage,
	type StoredRecording
} from '$lib/recording/legacy/storage';
import { TerminalSegmentRecoveryError, type LegacySegmentService, type SegmentManifestStatus } from '$lib/recording/legacy/service';
import { createRecoveryBackoff, findRecoverableRecordings, recoverInterruptedRecording } from '$lib/recording/legacy/recovery';
import { createRecoveryScanner, RECOVERY_SCAN_INTERVAL_MS } from '$lib/recording/legacy/recovery-scanner';

const NOW = Date.parse('2026-12-16T10:00:00.000Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();

function record(uuid: string, over: Partial<StoredRecording> = {}): StoredRecording {
	return {
		id: uuid,
		sessionUuid: 'session-1',
		recordingUuid: uuid,
		ownerClientId: 'old-page',
		status: 'active',
		createdAt: ago(120_000),
		updatedAt: ago(31_000),
		lastHeartbeatAt: ago(31_000),
		lastError: '',
		stopRequestedAt: null,
		captureClosedAt: null,
		expectedSegmentCount: null,
		stopManifestDeclaredAt: null,
		...over
	};
}

async function putSegment(storage: RecordingAudioStorage, uuid: string, index: number, session = 'session-1') {
	await storage.putSegment({
		id: segmentId(uuid, index),
		sessionUuid: session,
		recordingUuid: uuid,
		segment_index: index,
		byte_size: 4,
		duration_ms: 0,
		checksum_sha256: String(index).repeat(64).slice(0, 64),
		bytes: new Uint8Array([index, 0, 0, 0]).buffer,
		createdAt: ago(60_000)
	});
}

describe('recovery candidates', () => {
	let storage: RecordingAudioStorage;
	beforeEach(() => {
		storage = createIndexedDbRecordingStorage(new IDBFactory());
	});

	it('takes stale records and orphaned segments, skips blocked, fresh and the live recording, in UUID order', async () => {
		const rows: [string, Partial<StoredRecording>, boolean][] = [
			['r01-active-stale', { status: 'active', lastHeartbeatAt: ago(30_000) }, true],
			['r02-active-fresh', { status: 'active', lastHeartbeatAt: ago(29_999), updatedAt: ago(90_000) }, false],
			['r03-active-bad-time', { status: 'active', lastHeartbeatAt: 'yesterday' }, true],
			[
				'r04-pending-stop-31s',
				{
					status: 'pending_stop',
					expectedSegmentCount: 2,
					captureClosedAt: ago(31_000),
					updatedAt: ago(31_000),
					lastHeartbeatAt: ago(1_000)
				},
				true
			],
			['r05-pending-stop-fresh', { status: 'pending_stop', updatedAt: ago(1_000) }, false],
			['r06-blocked', { status: 'blocked', updatedAt: ago(10 ** 9) }, false],
			['r07-failed-stale', { status: 'failed', updatedAt: ago(40_000) }, true],
			['r08-failed-fresh', { status: 'failed', updatedAt: ago(5_000) }, false],
			['r09-live-here', { status: 'active', lastHeartbeatAt: ago(60_000) }, false]
		];
		for (const [uuid, over] of rows) await storage.putRecording(record(uuid, over));
		await putSegment(storage, 'r04-pending-stop-31s', 0);
		await putSegment(storage, 'r04-pending-stop-31s', 1);
		await putSegment(storage, 'r00-orphan', 3, 'session-9');
		const found = await findRecoverableRecordings(storage, { now: NOW, liveRecordingUuid: 'r09-live-here' });
		expect(found.map((c) => c.recordingUuid)).toEqual(['r00-orphan', ...rows.filter(([, , yes]) => yes).map(([uuid]) => uuid)]);
		expect(found[0]).toEqual({
			sessionUuid: 'session-9',
			recordingUuid: 'r00-orphan',
			ownerClientId: null,
			status: 'orphaned_segments',
			pendingSegmentCount: 1,
			lastHeartbeatAt: null
		});
		expect(found.find((c) => c.recordingUuid === 'r04-pending-stop-31s')?.pendingSegmentCount).toBe(2);
	});

	it('lists segments through the metadata listing, never the audio', async () => {
		await putSegment(storage, 'r1', 0);
		const getAllSegments = vi.fn(storage.getAllSegments);
		const found = await findRecoverableRecordings({ ...storage, getAllSegments }, { now: NOW });
		expect(found).toHaveLength(1);
		expect(getAllSegments).not.toHaveBeenCalled();
	});
});

/** A service holding confirmed indexes; records every step in order. */
function recoveryService(status: Partial<SegmentManifestStatus> = {}, fail: { stop?: Error; complete?: Error } = {}) {
	const steps: string[] = [];
	const confirmed = new Set<number>(status.confirmed_segment_indexes ?? []);
	const service = {
		stopRequest: vi.fn(async (uuid: string, owner: string) => void steps.push(`stop-request ${owner}`)),
		stop: vi.fn(async (uuid: string, manifest: { segment_count: number; capture_closed_at: string; client_instance_id: string }) => {
			steps.push(`stop ${manifest.segment_count} ${manifest.client_instance_id}`);
			if (fail.stop) throw fail.stop;
			return { uuid, status: 'stopping' };
		})
	};
	const segments: LegacySegmentService = {
		uploadUrl: async (_u, m) => {
			steps.push(`upload-url ${m.segment_index} ${m.client_instance_id}`);
			return { upload_url: 'https://x.invalid/', method: 'PUT', headers: {} };
		},
		putBytes: async () => void steps.push('put'),
		complete: async (_u, m) => {
			if (fail.complete) throw fail.complete;
			steps.push(`complete ${m.segment_index}`);
			confirmed.add(m.segment_index);
		},
		status: async () => {
			steps.push('status');
			return {
				recording_status: 'stopping',
				audio_segments_closed_at: null,
				...status,
				confirmed_segment_indexes: [...confirmed].sort(),
				confirmed_segment_count: confirmed.size
			} as SegmentManifestStatus;
		}
	};
	return { service, segments, steps };
}

describe('recovering one recording', () => {
	let storage: RecordingAudioStorage;
	beforeEach(() => {
		storage = createIndexedDbRecordingStorage(new IDBFactory());
	});
	const deps = (s: ReturnType<typeof recoveryService>) => ({
		storage,
		service: s.service,
		segments: s.segments,
		clientInstanceId: 'this-page',
		now: () => NOW,
		wait: async () => {}
	});

	it.each([
		{
			name: 'pending stop, not declared: the manifest before any upload; confirmed ones deleted, the rest uploaded',
			record: { status: 'pending_stop', stopRequestedAt: ago(40_000), expectedSegmentCount: 3, captureClosedAt: ago(35_000) },
			confirmed: [0],
			steps: [
				'stop-request old-page',
				'stop 3 old-page',
				'status',
				'upload-url 1 old-page',
				'put',
				'complete 1',
				'upload-url 2 old-page',
				'put',
				'complete 2',
				'status'
			],
			result: { segmentCount: 3, uploadedSegmentCount: 2, skippedAlreadyConfirmedSegmentCount: 1, confirmedSegmentCount: 3 }
		},
		{
			name: 'declared already: no stop calls',
			record: {
				status: 'pending_stop',
				stopRequestedAt: null,
				expectedSegmentCount: 3,
				captureClosedAt: ago(35_000),
				stopManifestDeclaredAt: ago(34_000)
			},
			confirmed: [0, 1, 2],
			steps: ['status'],
			result: { segmentCount: 3, uploadedSegmentCount: 0, skippedAlreadyConfirmedSegmentCount: 3, confirmedSegmentCount: 3 }
		},
		{
			name: 'an active record left by a closed page: uploads only',
			record: { status: 'active' },
			confirmed: [],
			steps: [
				'status',
				'upload-url 0 old-page',
				'put',
				'complete 0',
				'upload-url 1 old-page',
				'put',
				'complete 1',
				'upload-url 2 old-page',
				'put',
				'complete 2',
				'status'
			],
			result: { segmentCount: 3, uploadedSegmentCount: 3, skippedAlreadyConfirmedSegmentCount: 0, confirmedSegmentCount: 3 }
		}
	])('$name', async ({ record: over, confirmed, steps, result }) => {
		await storage.putRecording(record('rec-1', over as Partial<StoredRecording>));
		for (const i of [0, 1, 2]) await putSegment(storage, 'rec-1', i);
		const s = recoveryService({ confirmed_segment_indexes: confirmed });
		expect(await recoverInterruptedRecording(deps(s), { sessionUuid: 'session-1', recordingUuid: 'rec-1', ownerClientId: null })).toEqual({
			recordingUuid: 'rec-1',
			...result
		});
		expect(s.steps).toEqual(steps);
		expect(await storage.getAllRecordings()).toEqual([]);
		expect(await storage.getAllSegments()).toEqual([]);
	});

	it('orphaned segments get a "recovering" record under this page before anything is sent', async () => {
		await putSegment(storage, 'rec-2', 0);
		const s = recoveryService({ recording_status: 'recording' });
		let seen: StoredRecording | undefined;
		const original = s.segments.status;
		s.segments.status = async (uuid) => {
			seen = await storage.getRecording('rec-2');
			return original(uuid);
		};
		await recoverInterruptedRecording(deps(s), { sessionUuid: 'session-1', recordingUuid: 'rec-2' });
		expect(seen).toMatchObject({ status: 'recovering', ownerClientId: 'this-page', lastError: '' });
		expect(s.steps).toContain('upload-url 0 this-page');
	});

	it.each([
		{
			name: 'closed audio with a pending segment',
			status: { audio_segments_closed_at: ago(1000) },
			fail: {},
			marker: 'blocked',
			text: 'Recording no longer accepts pending local audio segments.'
		},
		{
			name: 'a recording the service finalized',
			status: { recording_status: 'done' },
			fail: {},
			marker: 'blocked',
			text: 'Recording no longer accepts pending local audio segments.'
		},
		{
			name: 'a terminal complete',
			status: {},
			fail: { complete: new TerminalSegmentRecoveryError('Recording is already finalized (recording_already_finalized).') },
			marker: 'blocked',
			text: 'Recording is already finalized (recording_already_finalized).'
		},
		{ name: 'the network', status: {}, fail: { complete: new TypeError('Failed to fetch') }, marker: 'failed', text: 'Failed to fetch' },
		{ name: 'an error without text', status: {}, fail: { complete: new Error('') }, marker: 'failed', text: 'Recording recovery failed.' }
	])('$name marks the record $marker and keeps the audio', async ({ status, fail, marker, text }) => {
		await storage.putRecording(record('rec-3'));
		await putSegment(storage, 'rec-3', 0);
		const s = recoveryService(status as Partial<SegmentManifestStatus>, fail);
		await expect(recoverInterruptedRecording(deps(s), { sessionUuid: 'session-1', recordingUuid: 'rec-3' })).rejects.toThrow();
		expect(await storage.getRecording('rec-3')).toMatchObject({ status: marker, lastError: text });
		expect(await storage.getSegments('rec-3')).toHaveLength(1);
	});
});

describe('recovery scanner', () => {
	let storage: RecordingAudioStorage;
	beforeEach(() => {
		// The store's own scheduling stays real; the scanner's minute and the clock are faked.
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
		vi.setSystemTime(NOW);
		storage = createIndexedDbRecordingStorage(new IDBFactory());
	});
	afterEach(() => vi.useRealTimers());

	const engine = { phase: 'idle', recording: null as { uuid: string } | null, clientInstanceId: 'this-page' };

	it('runs one scan at a time when the timer, the online event and a visibility change coincide', async () => {
		await storage.putRecording(record('rec-1'));
		let release!: () => void;
		const recover = vi.fn(
			() => new Promise<{ uploadedSegmentCount: number }>((resolve) => (release = () => resolve({ uploadedSegmentCount: 0 })))
		);
		const target = new EventTarget();
		const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });
		const scanner = createRecoveryScanner({
			storage,
			engine,
			recover,
			window: target as unknown as Window,
			document: doc as unknown as Document
		});
		const unmount = scanner.mount();
		await vi.waitFor(() => expect(recover).toHaveBeenCalledTimes(1));
		target.dispatchEvent(new Event('online'));
		doc.dispatchEvent(new Event('visibilitychange'));
		await vi.advanceTimersByTimeAsync(RECOVERY_SCAN_INTERVAL_MS);
		expect(recover).toHaveBeenCalledTimes(1);
		release();
		await vi.waitFor(() => expect(scanner.running).toBe(false));
		unmount();
		target.dispatchEvent(new Event('online'));
		await vi.advanceTimersByTimeAsync(RECOVERY_SCAN_INTERVAL_MS * 3);
		expect(recover).toHaveBeenCalledTimes(1);
	});

	it('waits 1, 2, 4 … minutes after each failure of the same recording and forgets it after a success', async () => {
		await storage.putRecording(record('rec-1'));
		const outcomes = [false, false, false, true];
		const tries: number[] = [];
		const recover = vi.fn(async () => {
			tries.push(Date.now() - NOW);
			// The failure leaves a fresh "failed" record, as the real recovery does.
			await storage.putRecording(record('rec-1', { status: 'failed', updatedAt: new Date().toISOString() }));
			if (!outcomes.shift()) throw new Error('recording_owner_mismatch');
			await storage.deleteRecording('rec-1');
			return { uploadedSegmentCount: 0 };
		});
		const backoff = createRecoveryBackoff();
		const scanner = createRecoveryScanner({ storage, engine, recover, backoff });
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const unmount = scanner.mount();
		// Scans every minute for 10 minutes.
		for (let minute = 0; minute < 10; minute++) {
			await vi.waitFor(() => expect(scanner.running).toBe(false));
			await vi.advanceTimersByTimeAsync(RECOVERY_SCAN_INTERVAL_MS);
		}
		unmount();
		expect(tries.map((ms) => Math.round(ms / 60_000))).toEqual([0, 1, 3, 7]);
		expect(backoff.size).toBe(0);
	});

	it('waits for the engine to settle a capture an earlier page left running before it lists anything', async () => {
		await storage.putRecording(record('rec-1'));
		let settle!: () => void;
		const settled = new Promise<void>((resolve) => (settle = resolve));
		const recover = vi.fn(async () => ({ uploadedSegmentCount: 0 }));
		const scanner = createRecoveryScanner({ storage, engine: { ...engine, settled: () => settled }, recover });
		const scan = scanner.scan();
		await new Promise((r) => setTimeout(r, 20));
		expect(recover).not.toHaveBeenCalled();
		settle();
		await scan;
		expect(recover).toHaveBeenCalledTimes(1);
	});

	it("never touches this page's live recording, even when its record looks stale", async () => {
		await storage.putRecording(record('rec-live', { lastHeartbeatAt: ago(600_000) }));
		const recover = vi.fn(async () => ({ uploadedSegmentCount: 0 }));
		const live = { phase: 'recording', recording: { uuid: 'rec-live' }, clientInstanceId: 'this-page' };
		const scanner = createRecoveryScanner({ storage, engine: live, recover });
		await scanner.scan();
		expect(recover).not.toHaveBeenCalled();
		live.phase = 'idle';
		await scanner.scan();
		expect(recover).toHaveBeenCalledTimes(1);
	});
});
