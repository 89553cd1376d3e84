// The page's own recordings in IndexedDB: one record per recording and one per segment (the
// whole WAV file as a blob), kept until the service confirmed them.
import type { WavSegment } from './wav-segmenter';

export const DB_NAME = 'nuvra-recording-v3';
export const DB_VERSION = 3;
export const RECORDINGS = 'recordings';
export const SEGMENTS = 'recording-segments';

export interface StoredRecording {
	recordingId: string;
	status: 'recording' | 'stopped';
	createdAt: number;
	segmentCount: number;
}

export interface StoredSegment {
	recordingId: string;
	index: number;
	blob: Blob;
	byteSize: number;
	sampleCount: number;
	durationMs: number;
}

export interface PendingSegment {
	index: number;
	bytes(): Promise<Uint8Array>;
}

/** What delivery and the start-up purge use of the store. */
export interface PendingStore {
	listPendingSegments(recordingId: string): Promise<PendingSegment[]>;
	discardSegment(recordingId: string, index: number): Promise<void>;
	discardRecording(recordingId: string): Promise<void>;
	segmentCount(recordingId: string): Promise<number>;
	listRecordingIds(): Promise<string[]>;
}

export interface RecordingStore extends PendingStore {
	createRecording(recordingId: string, createdAt: number): Promise<void>;
	appendSegment(recordingId: string, segment: WavSegment): Promise<void>;
	finalizeRecording(recordingId: string): Promise<void>;
	getRecording(recordingId: string): Promise<StoredRecording | null>;
}

const named = (text: string) => Object.assign(new Error(text), { name: 'IndexedDBError' });

function failure(request: { error?: DOMException | null } | null | undefined, text: string): Error {
	return request?.error ?? named(text);
}

export function createIndexedDbRecordingStore(factory: () => IDBFactory | undefined = () => globalThis.indexedDB): RecordingStore {
	let opening: Promise<IDBDatabase> | null = null;

	function open(): Promise<IDBDatabase> {
		opening ??= new Promise<IDBDatabase>((resolve, reject) => {
			const idb = factory();
			if (!idb) return reject(named('IndexedDB open failed'));
			const request = idb.open(DB_NAME, DB_VERSION);
			request.onupgradeneeded = () => {
				const db = request.result;
				for (const name of [...db.objectStoreNames]) if (name !== RECORDINGS && name !== SEGMENTS) db.deleteObjectStore(name);
				if (!db.objectStoreNames.contains(RECORDINGS)) db.createObjectStore(RECORDINGS, { keyPath: 'recordingId' });
				if (!db.objectStoreNames.contains(SEGMENTS)) db.createObjectStore(SEGMENTS, { keyPath: ['recordingId', 'index'] });
			};
			request.onblocked = () => reject(named('IndexedDB open blocked by another connection'));
			request.onerror = () => reject(failure(request, 'IndexedDB open failed'));
			request.onsuccess = () => {
				const db = request.result;
				// Another tab upgrading, or the browser closing it: open again next time.
				db.onversionchange = () => {
					db.close();
					opening = null;
				};
				db.onclose = () => {
					opening = null;
				};
				resolve(db);
			};
		});
		opening.catch(() => {
			opening = null;
		});
		return opening;
	}

	async function run<T>(
		stores: string[],
		mode: IDBTransactionMode,
		text: string,
		work: (tx: IDBTransaction) => Promise<T> | T
	): Promise<T> {
		const db = await open();
		return new Promise<T>((resolve, reject) => {
			let tx: IDBTransaction;
			try {
				tx = db.transaction(stores, mode);
			} catch (error) {
				opening = null;
				return reject(error instanceof Error ? error : named(text));
			}
			let result: T;
			tx.oncomplete = () => resolve(result);
			tx.onerror = () => reject(failure(tx, text));
			tx.onabort = () => reject(failure(tx, text));
			Promise.resolve(work(tx)).then(
				(value) => (result = value),
				(error) => {
					try {
						tx.abort();
					} catch {
						// Already finished.
					}
					reject(error instanceof Error ? error : named(text));
				}
			);
		});
	}

	const req = <T>(request: IDBRequest<T>, text: string) =>
		new Promise<T>((resolve, reject) => {
			request.onsuccess = () => resolve(request.result);
			request.onerror = () => reject(failure(request, text));
		});

	const segmentRange = (recordingId: string) => IDBKeyRange.bound([recordingId, 0], [recordingId, Number.MAX_SAFE_INTEGER]);

	return {
		createRecording: (recordingId, createdAt) =>
			run([RECORDINGS], 'readwrite', 'IndexedDB createRecording failed', (tx) => {
				const record: StoredRecording = { recordingId, status: 'recording', createdAt, segmentCount: 0 };
				tx.objectStore(RECORDINGS).put(record);
			}),
		appendSegment: (recordingId, segment) =>
			run([SEGMENTS, RECORDINGS], 'readwrite', 'IndexedDB appendSegment failed', async (tx) => {
				const record: StoredSegment = {
					recordingId,
					index: segment.index,
					blob: new Blob([segment.wav as BlobPart], { type: 'audio/wav' }),
					byteSize: segment.wav.byteLength,
					sampleCount: segment.sampleCount,
					durationMs: segment.durationMs
				};
				tx.objectStore(SEGMENTS).put(record);
				const recordings = tx.objectStore(RECORDINGS);
				const current = await req<StoredRecording | undefined>(recordings.get(recordingId), 'IndexedDB appendSegment failed');
				if (current) recordings.put({ ...current, segmentCount: current.segmentCount + 1 });
			}),
		finalizeRecording: (recordingId) =>
			run([RECORDINGS], 'readwrite', 'IndexedDB finalizeRecording failed', async (tx) => {
				const recordings = tx.objectStore(RECORDINGS);
				const current = await req<StoredRecording | undefined>(recordings.get(recordingId), 'IndexedDB finalizeRecording failed');
				if (current) recordings.put({ ...current, status: 'stopped' });
			}),
		getRecording: (recordingId) =>
			run([RECORDINGS], 'readonly', 'IndexedDB getRecording failed', async (tx) => {
				const found = await req<StoredRecording | undefined>(tx.objectStore(RECORDINGS).get(recordingId), 'IndexedDB getRecording failed');
				return found ?? null;
			}),
		listPendingSegments: (recordingId) =>
			run([SEGMENTS], 'readonly', 'IndexedDB listPendingSegments failed', async (tx) => {
				// Only the keys: each segment's bytes are read when it is uploaded.
				const keys = await req(tx.objectStore(SEGMENTS).getAllKeys(segmentRange(recordingId)), 'IndexedDB listPendingSegments failed');
				return (keys as [string, number][])
					.map(([, index]) => index)
					.sort((a, b) => a - b)
					.map((index) => ({ index, bytes: () => readSegment(recordingId, index) }));
			}),
		discardSegment: (recordingId, index) =>
			run([SEGMENTS], 'readwrite', 'IndexedDB discardSegment failed', (tx) => {
				tx.objectStore(SEGMENTS).delete([recordingId, index]);
			}),
		discardRecording: (recordingId) =>
			run([SEGMENTS, RECORDINGS], 'readwrite', 'IndexedDB discardRecording failed', (tx) => {
				tx.objectStore(SEGMENTS).delete(segmentRange(recordingId));
				tx.objectStore(RECORDINGS).delete(recordingId);
			}),
		segmentCount: async (recordingId) => {
			const found = await run([RECORDINGS], 'readonly', 'IndexedDB getRecording failed', (tx) =>
				req<StoredRecording | undefined>(tx.objectStore(RECORDINGS).get(recordingId), 'IndexedDB getRecording failed')
			);
			return found?.segmentCount ?? 0;
		},
		listRecordingIds: () =>
			run([RECORDINGS], 'readonly', 'IndexedDB listRecordingIds failed', async (tx) => {
				const keys = await req(tx.objectStore(RECORDINGS).getAllKeys(), 'IndexedDB listRecordingIds failed');
				return keys.map(String);
			})
	};

	async function readSegment(recordingId: string, index: number): Promise<Uint8Array> {
		const found = await run([SEGMENTS], 'readonly', 'IndexedDB listPendingSegments failed', (tx) =>
			req<StoredSegment | undefined>(tx.objectStore(SEGMENTS).get([recordingId, index]), 'IndexedDB listPendingSegments failed')
		);
		if (!found) throw named('IndexedDB listPendingSegments failed');
		return new Uint8Array(await found.blob.arrayBuffer());
	}
}

let shared: RecordingStore | null = null;
/** The page's one store (one connection, opened on first use). */
export function recordingStore(): RecordingStore {
	return (shared ??= createIndexedDbRecordingStore());
}
