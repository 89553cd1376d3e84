// The local outbox of the legacy recording path: recordings and their PCM segments, kept until
// the service has confirmed every segment. In the desktop window the native store holds them
// (one command per operation); in a browser, IndexedDB.
import type { NativeInvoke, StoredAudioSegment as WireSegment, StoredAudioSegmentMetadata, StoredRecording } from '$lib/desktop/host';
import { isCommandNotFound } from '$lib/desktop/native-errors';
import { isDesktopShell } from '$lib/env';

export type LocalRecordingStatus = 'active' | 'stop_requested' | 'pending_stop' | 'recovering' | 'failed' | 'blocked';

/** One recording's local state (all thirteen keys are always present) and a segment's
 * metadata, as the native command table declares them. */
export type { StoredAudioSegmentMetadata, StoredRecording } from '$lib/desktop/host';

/** A segment with its audio; the native store's wire form carries the bytes as numbers. */
export interface StoredAudioSegment extends StoredAudioSegmentMetadata {
	bytes: ArrayBuffer;
}

export interface RecordingAudioStorage {
	prepare(): Promise<void>;
	putSegment(segment: StoredAudioSegment): Promise<void>;
	deleteSegment(segmentId: string): Promise<void>;
	/** One recording's segments, by index. */
	getSegments(recordingUuid: string): Promise<StoredAudioSegment[]>;
	/** Every segment, by recording UUID in locale order, then index. */
	getAllSegments(): Promise<StoredAudioSegment[]>;
	/** Every segment without its audio, in the same order: what a scan for leftovers needs. */
	getAllSegmentMetadata?(): Promise<StoredAudioSegmentMetadata[]>;
	getRecording(recordingUuid: string): Promise<StoredRecording | undefined>;
	getAllRecordings(): Promise<StoredRecording[]>;
	putRecording(recording: StoredRecording): Promise<void>;
	deleteRecording(recordingUuid: string): Promise<void>;
}

export function segmentId(recordingUuid: string, index: number): string {
	return `${recordingUuid}:${String(index).padStart(6, '0')}`;
}

const OPTIONAL_RECORDING_KEYS = ['stopRequestedAt', 'captureClosedAt', 'expectedSegmentCount', 'stopManifestDeclaredAt'] as const;

/** A record read back with any missing optional key as null. */
export function withRecordingDefaults(record: StoredRecording): StoredRecording {
	const filled = { ...record } as Record<string, unknown>;
	for (const key of OPTIONAL_RECORDING_KEYS) if (filled[key] === undefined) filled[key] = null;
	return filled as unknown as StoredRecording;
}

function byIndex(a: StoredAudioSegmentMetadata, b: StoredAudioSegmentMetadata): number {
	return a.segment_index - b.segment_index;
}

function byRecordingThenIndex(a: StoredAudioSegmentMetadata, b: StoredAudioSegmentMetadata): number {
	return a.recordingUuid.localeCompare(b.recordingUuid) || a.segment_index - b.segment_index;
}

function metadataOf(segment: StoredAudioSegmentMetadata & { bytes?: unknown }): StoredAudioSegmentMetadata {
	const { id, sessionUuid, recordingUuid, segment_index, byte_size, duration_ms, checksum_sha256, createdAt } = segment;
	return { id, sessionUuid, recordingUuid, segment_index, byte_size, duration_ms, checksum_sha256, createdAt };
}

// ---- Desktop: the native store ----

export type InvokeFn = NativeInvoke;

const loadInvoke = async (): Promise<InvokeFn> => (await import('$lib/desktop/host')).invoke;

function fromWire(segment: WireSegment): StoredAudioSegment {
	const bytes = new Uint8Array(segment.bytes.length);
	bytes.set(segment.bytes);
	return { ...segment, bytes: bytes.buffer };
}

/** True when the host answered that it has no command of that name (an older desktop build). */
/**
 * The native store through its commands. Holds no state; errors reach the caller exactly as
 * the host sent them.
 */
export function createDesktopRecordingStorage(getInvoke: () => Promise<InvokeFn> = loadInvoke): RecordingAudioStorage {
	const call: NativeInvoke = async (cmd, ...rest) => (await getInvoke())(cmd, ...rest);
	const getAllSegments = async () => (await call('recording_audio_storage_get_all_segments')).map(fromWire).sort(byRecordingThenIndex);
	return {
		async prepare() {
			await call('recording_audio_storage_prepare');
		},
		async putSegment(segment) {
			await call('recording_audio_storage_put_segment', { segment: { ...segment, bytes: Array.from(new Uint8Array(segment.bytes)) } });
		},
		async deleteSegment(segmentId) {
			await call('recording_audio_storage_delete_segment', { segmentId });
		},
		async getSegments(recordingUuid) {
			return (await call('recording_audio_storage_get_segments', { recordingUuid })).map(fromWire).sort(byIndex);
		},
		getAllSegments,
		async getAllSegmentMetadata() {
			const command = 'recording_audio_storage_get_all_segment_metadata';
			try {
				return (await call(command)).map(metadataOf).sort(byRecordingThenIndex);
			} catch (error) {
				if (!isCommandNotFound(error, command)) throw error;
				return (await getAllSegments()).map(metadataOf);
			}
		},
		async getRecording(recordingUuid) {
			return (await call('recording_audio_storage_get_recording', { recordingUuid })) ?? undefined;
		},
		async getAllRecordings() {
			return call('recording_audio_storage_get_all_recordings');
		},
		async putRecording(recording) {
			await call('recording_audio_storage_put_recording', { recording });
		},
		async deleteRecording(recordingUuid) {
			await call('recording_audio_storage_delete_recording', { recordingUuid });
		}
	};
}

// ---- Browser: IndexedDB ----

export const RECORDING_AUDIO_DB_NAME = 'nuvra-recording-audio-v2';
export const RECORDING_AUDIO_DB_VERSION = 2;
const SEGMENTS = 'segments';
const RECORDINGS = 'recordings';

export const UPGRADE_BLOCKED_MESSAGE = 'Recording audio database upgrade is blocked.';

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
	return new Promise((resolve, reject) => {
		const request = factory.open(RECORDING_AUDIO_DB_NAME, RECORDING_AUDIO_DB_VERSION);
		request.onupgradeneeded = () => {
			const db = request.result;
			if (!db.objectStoreNames.contains(SEGMENTS))
				db.createObjectStore(SEGMENTS, { keyPath: 'id' }).createIndex('recordingUuid', 'recordingUuid', { unique: false });
			if (!db.objectStoreNames.contains(RECORDINGS)) db.createObjectStore(RECORDINGS, { keyPath: 'id' });
		};
		request.onblocked = () => reject(new Error(UPGRADE_BLOCKED_MESSAGE));
		request.onsuccess = () => resolve(request.result);
		request.onerror = () => reject(request.error ?? new Error('Recording audio database could not be opened.'));
	});
}

/** One connection and one transaction per operation; resolves once the transaction completes. */
async function withStore<T>(
	factory: IDBFactory,
	name: string,
	mode: IDBTransactionMode,
	work: (store: IDBObjectStore) => IDBRequest<T> | void
): Promise<T | undefined> {
	const db = await openDatabase(factory);
	try {
		return await new Promise<T | undefined>((resolve, reject) => {
			const transaction = db.transaction(name, mode);
			const request = work(transaction.objectStore(name));
			transaction.oncomplete = () => resolve(request ? request.result : undefined);
			transaction.onerror = () => reject(transaction.error ?? request?.error ?? new Error('Recording audio database request failed.'));
			transaction.onabort = () => reject(transaction.error ?? new Error('Recording audio database transaction was aborted.'));
		});
	} finally {
		db.close();
	}
}

export function createIndexedDbRecordingStorage(factory: IDBFactory = globalThis.indexedDB): RecordingAudioStorage {
	const allSegments = async () =>
		((await withStore<StoredAudioSegment[]>(factory, SEGMENTS, 'readonly', (s) => s.getAll())) ?? []).sort(byRecordingThenIndex);
	return {
		async prepare() {
			(await openDatabase(factory)).close();
		},
		async putSegment(segment) {
			// The record holds its own copy of the audio.
			await withStore(factory, SEGMENTS, 'readwrite', (s) => s.put({ ...segment, bytes: segment.bytes.slice(0) }));
		},
		async deleteSegment(id) {
			await withStore(factory, SEGMENTS, 'readwrite', (s) => s.delete(id));
		},
		async getSegments(recordingUuid) {
			const found = await withStore<StoredAudioSegment[]>(factory, SEGMENTS, 'readonly', (s) =>
				s.index('recordingUuid').getAll(recordingUuid)
			);
			return (found ?? []).sort(byIndex);
		},
		getAllSegments: allSegments,
		async getAllSegmentMetadata() {
			return (await allSegments()).map(metadataOf);
		},
		async getRecording(recordingUuid) {
			const found = await withStore<StoredRecording | undefined>(
				factory,
				RECORDINGS,
				'readonly',
				(s) => s.get(recordingUuid) as IDBRequest<StoredRecording | undefined>
			);
			return found ? withRecordingDefaults(found) : undefined;
		},
		async getAllRecordings() {
			return ((await withStore<StoredRecording[]>(factory, RECORDINGS, 'readonly', (s) => s.getAll())) ?? []).map(withRecordingDefaults);
		},
		async putRecording(recording) {
			await withStore(factory, RECORDINGS, 'readwrite', (s) => s.put(recording));
		},
		async deleteRecording(recordingUuid) {
			await withStore(factory, RECORDINGS, 'readwrite', (s) => s.delete(recordingUuid));
		}
	};
}

/** Deletes every local segment of a recording, then its record. */
export async function discardLocalRecording(storage: RecordingAudioStorage, recordingUuid: string): Promise<void> {
	for (const segment of await storage.getSegments(recordingUuid)) await storage.deleteSegment(segment.id);
	await storage.deleteRecording(recordingUuid);
}

let chosen: RecordingAudioStorage | null = null;

/** The outbox of this page, chosen once: the native store in the desktop window, else IndexedDB. */
export function getRecordingAudioStorage(): RecordingAudioStorage {
	chosen ??= isDesktopShell() ? createDesktopRecordingStorage() : createIndexedDbRecordingStorage();
	return chosen;
}
