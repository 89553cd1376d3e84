// The outbox of the legacy path: the desktop adapter's wire forms over the native store's
// commands, and the IndexedDB store of the browser.
import { describe, expect, it } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import {
	RECORDING_AUDIO_DB_NAME,
	UPGRADE_BLOCKED_MESSAGE,
	createDesktopRecordingStorage,
	createIndexedDbRecordingStorage,
	discardLocalRecording,
	segmentId,
	type InvokeFn,
	type StoredAudioSegment,
	type StoredRecording
} from '$lib/recording/legacy/storage';
import {
	markActive,
	markPendingStop,
	markRecoveryStatus,
	markStopManifestDeclared,
	markStopRequested
} from '$lib/recording/legacy/markers';
import { nativeInvokeOf, type NativeAnswers } from '../../support/native-commands';

const A = 'aaaaaaaa-0000-4000-8000-000000000001';
const B = 'BBBBBBBB-0000-4000-8000-000000000002';

function segment(recordingUuid: string, index: number, bytes: number[] = [0, 1, 254, 255]): StoredAudioSegment {
	return {
		id: segmentId(recordingUuid, index),
		sessionUuid: 's-1',
		recordingUuid,
		segment_index: index,
		byte_size: bytes.length,
		duration_ms: 0,
		checksum_sha256: 'a'.repeat(64),
		bytes: new Uint8Array(bytes).buffer,
		createdAt: '2026-12-16T10:00:00.000Z'
	};
}

const wire = (s: StoredAudioSegment) => ({ ...s, bytes: Array.from(new Uint8Array(s.bytes)) });

function record(recordingUuid: string, over: Partial<StoredRecording> = {}): StoredRecording {
	return {
		id: recordingUuid,
		sessionUuid: 's-1',
		recordingUuid,
		ownerClientId: 'page-1',
		status: 'active',
		createdAt: '2026-12-16T10:00:00.000Z',
		updatedAt: '2026-12-16T10:00:00.000Z',
		lastHeartbeatAt: '2026-12-16T10:00:00.000Z',
		lastError: '',
		stopRequestedAt: null,
		captureClosedAt: null,
		expectedSegmentCount: null,
		stopManifestDeclaredAt: null,
		...over
	};
}

/** A host that records every call and answers from a table (a function answer may throw). */
function scriptedHost(answers: NativeAnswers = {}) {
	const calls: { cmd: string; args: unknown }[] = [];
	const invoke: InvokeFn = nativeInvokeOf(answers, calls);
	return { calls, storage: createDesktopRecordingStorage(async () => invoke) };
}

describe('desktop outbox adapter', () => {
	it('sends each operation as its command with the host wire form', async () => {
		const { calls, storage } = scriptedHost();
		const s = segment(A, 0);
		await storage.prepare();
		await storage.putSegment(s);
		await storage.deleteSegment(s.id);
		await storage.putRecording(record(A));
		await storage.deleteRecording(A);
		expect(calls).toEqual([
			{ cmd: 'recording_audio_storage_prepare', args: undefined },
			{ cmd: 'recording_audio_storage_put_segment', args: { segment: { ...wire(s), bytes: [0, 1, 254, 255] } } },
			{ cmd: 'recording_audio_storage_delete_segment', args: { segmentId: `${A}:000000` } },
			{ cmd: 'recording_audio_storage_put_recording', args: { recording: record(A) } },
			{ cmd: 'recording_audio_storage_delete_recording', args: { recordingUuid: A } }
		]);
	});

	it('turns answers back into audio buffers, sorted as the engine expects', async () => {
		const { storage } = scriptedHost({
			recording_audio_storage_get_segments: [wire(segment(A, 2, [9])), wire(segment(A, 10, [7, 8])), wire(segment(A, 0))],
			// Host order is by bytes: upper case first.
			recording_audio_storage_get_all_segments: [wire(segment(B, 1)), wire(segment(B, 0)), wire(segment(A, 0))],
			recording_audio_storage_get_recording: null
		});
		const one = await storage.getSegments(A);
		expect(one.map((s) => s.segment_index)).toEqual([0, 2, 10]);
		expect(one[1].bytes).toBeInstanceOf(ArrayBuffer);
		expect(Array.from(new Uint8Array(one[2].bytes))).toEqual([7, 8]);
		const all = await storage.getAllSegments();
		expect(all.map((s) => s.id)).toEqual([`${A}:000000`, `${B}:000000`, `${B}:000001`]);
		expect(await storage.getRecording(A)).toBeUndefined();
	});

	it('passes host errors through unchanged', async () => {
		const refuse = (text: string) => () => {
			throw text;
		};
		const { storage } = scriptedHost({
			recording_audio_storage_put_segment: refuse('Audio segment byte_size does not match bytes length.'),
			recording_audio_storage_get_segments: refuse('Recording UUID is invalid.')
		});
		await expect(storage.putSegment(segment(A, 0))).rejects.toBe('Audio segment byte_size does not match bytes length.');
		await expect(storage.getSegments('../x')).rejects.toBe('Recording UUID is invalid.');
	});

	it('lists metadata through the metadata command, or through the full listing on a host without it', async () => {
		const meta = (s: StoredAudioSegment) => {
			const { bytes: _bytes, ...rest } = s;
			return rest;
		};
		const withCommand = scriptedHost({ recording_audio_storage_get_all_segment_metadata: [meta(segment(B, 0)), meta(segment(A, 3))] });
		expect((await withCommand.storage.getAllSegmentMetadata!()).map((s) => s.id)).toEqual([`${A}:000003`, `${B}:000000`]);
		expect(withCommand.calls.map((c) => c.cmd)).toEqual(['recording_audio_storage_get_all_segment_metadata']);

		const older = scriptedHost({
			recording_audio_storage_get_all_segment_metadata: () => {
				throw 'Command recording_audio_storage_get_all_segment_metadata not found';
			},
			recording_audio_storage_get_all_segments: [wire(segment(A, 1))]
		});
		const listed = await older.storage.getAllSegmentMetadata!();
		expect(listed).toEqual([meta(segment(A, 1))]);
		expect('bytes' in listed[0]).toBe(false);

		const failing = scriptedHost({
			recording_audio_storage_get_all_segment_metadata: () => {
				throw 'Permission denied (os error 13)';
			}
		});
		await expect(failing.storage.getAllSegmentMetadata!()).rejects.toBe('Permission denied (os error 13)');
		expect(failing.calls).toHaveLength(1);
	});
});

describe('desktop outbox adapter in the desktop window', () => {
	it('reaches the host through the bridge', async () => {
		const calls: unknown[][] = [];
		window.__NUVRA_HOST__ = { invoke: async (...args: unknown[]) => (calls.push(args), [wire(segment(A, 0))]) } as unknown as NonNullable<
			Window['__NUVRA_HOST__']
		>;
		try {
			const [only] = await createDesktopRecordingStorage().getSegments(A);
			expect(Array.from(new Uint8Array(only.bytes))).toEqual([0, 1, 254, 255]);
			expect(calls).toEqual([['recording_audio_storage_get_segments', { recordingUuid: A }, undefined]]);
		} finally {
			delete window.__NUVRA_HOST__;
		}
	});
});

describe('IndexedDB outbox', () => {
	it('keeps segments and records until they are deleted', async () => {
		const storage = createIndexedDbRecordingStorage(new IDBFactory());
		await storage.prepare();
		const source = segment(A, 1, [5, 6, 7]);
		await storage.putSegment(source);
		new Uint8Array(source.bytes)[0] = 99; // the store holds its own copy
		await storage.putSegment(segment(A, 0));
		await storage.putSegment(segment(B, 0));
		const { expectedSegmentCount: _e, captureClosedAt: _c, stopRequestedAt: _s, stopManifestDeclaredAt: _d, ...nine } = record(A);
		await storage.putRecording(nine as StoredRecording);

		const mine = await storage.getSegments(A);
		expect(mine.map((s) => s.segment_index)).toEqual([0, 1]);
		expect(Array.from(new Uint8Array(mine[1].bytes))).toEqual([5, 6, 7]);
		expect((await storage.getAllSegments()).map((s) => s.id)).toEqual([`${A}:000000`, `${A}:000001`, `${B}:000000`]);
		expect((await storage.getAllSegmentMetadata!()).every((s) => !('bytes' in s))).toBe(true);
		expect(await storage.getRecording(A)).toEqual(record(A));
		expect(await storage.getRecording(B)).toBeUndefined();
		expect(await storage.getSegments('never')).toEqual([]);

		await discardLocalRecording(storage, A);
		expect(await storage.getSegments(A)).toEqual([]);
		expect(await storage.getAllRecordings()).toEqual([]);
		expect((await storage.getAllSegments()).map((s) => s.id)).toEqual([`${B}:000000`]);
		await storage.deleteSegment('never:000000');
		await storage.deleteRecording('never');
	});

	it('refuses to open while an older connection blocks the upgrade', async () => {
		const factory = new IDBFactory();
		const old = await new Promise<IDBDatabase>((resolve) => {
			const request = factory.open(RECORDING_AUDIO_DB_NAME, 1);
			request.onsuccess = () => resolve(request.result);
		});
		await expect(createIndexedDbRecordingStorage(factory).prepare()).rejects.toThrow(UPGRADE_BLOCKED_MESSAGE);
		old.close();
	});
});

describe('local markers', () => {
	const id = { sessionUuid: 's-1', recordingUuid: A, ownerClientId: 'page-2' };
	const T0 = '2026-12-16T10:00:00.000Z';
	const T1 = '2026-12-16T11:00:00.000Z';
	const full = record(A, {
		status: 'failed',
		lastError: 'x',
		stopRequestedAt: 'S',
		captureClosedAt: 'C',
		expectedSegmentCount: 3,
		stopManifestDeclaredAt: 'D'
	});

	// [marker, stored record, expected fields after the change at T1]
	const cases: [
		string,
		(s: ReturnType<typeof createIndexedDbRecordingStorage>) => Promise<unknown>,
		StoredRecording | undefined,
		Partial<StoredRecording>
	][] = [
		[
			'active, no record',
			(s) => markActive(s, id, T1),
			undefined,
			{ status: 'active', createdAt: T1, lastHeartbeatAt: T1, stopRequestedAt: null }
		],
		[
			'active, full record',
			(s) => markActive(s, id, T1),
			full,
			{
				status: 'active',
				createdAt: T0,
				lastHeartbeatAt: T1,
				lastError: '',
				stopRequestedAt: null,
				captureClosedAt: null,
				expectedSegmentCount: null,
				stopManifestDeclaredAt: null
			}
		],
		[
			'stop requested, no record',
			(s) => markStopRequested(s, id, T1, 'G'),
			undefined,
			{ status: 'stop_requested', stopRequestedAt: 'G', lastHeartbeatAt: T1 }
		],
		[
			'stop requested keeps the first time',
			(s) => markStopRequested(s, id, T1, 'G'),
			full,
			{ status: 'stop_requested', stopRequestedAt: 'S', expectedSegmentCount: 3, lastHeartbeatAt: T0 }
		],
		[
			'pending stop',
			(s) => markPendingStop(s, id, T1, { expectedSegmentCount: 2, captureClosedAt: 'C2' }),
			undefined,
			{ status: 'pending_stop', expectedSegmentCount: 2, captureClosedAt: 'C2', stopRequestedAt: T1, stopManifestDeclaredAt: null }
		],
		[
			'declared, no record',
			(s) => markStopManifestDeclared(s, id, T1),
			undefined,
			{ status: 'pending_stop', stopManifestDeclaredAt: T1, stopRequestedAt: T1 }
		],
		[
			'declared keeps the first declaration',
			(s) => markStopManifestDeclared(s, id, T1, 'D2'),
			full,
			{
				status: 'pending_stop',
				stopManifestDeclaredAt: 'D',
				stopRequestedAt: 'S',
				expectedSegmentCount: 3,
				captureClosedAt: 'C',
				lastError: ''
			}
		],
		[
			'blocked keeps the stop fields',
			(s) => markRecoveryStatus(s, id, T1, 'blocked', 'closed'),
			full,
			{ status: 'blocked', lastError: 'closed', stopManifestDeclaredAt: 'D', expectedSegmentCount: 3 }
		],
		[
			'recovering clears the error',
			(s) => markRecoveryStatus(s, id, T1, 'recovering', 'ignored'),
			full,
			{ status: 'recovering', lastError: '' }
		]
	];

	it.each(cases)('%s', async (_name, change, stored, expected) => {
		const storage = createIndexedDbRecordingStorage(new IDBFactory());
		if (stored) await storage.putRecording(stored);
		await change(storage);
		const after = await storage.getRecording(A);
		expect(after).toMatchObject({ id: A, recordingUuid: A, ownerClientId: 'page-2', updatedAt: T1, ...expected });
		expect(Object.keys(after!)).toHaveLength(13);
	});
});
