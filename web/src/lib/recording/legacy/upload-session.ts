// One browser recording's outbox side: the capture's chunks become ten-second segments in the
// local store, each uploaded (with retries) and forgotten once the service confirmed it; the
// local record follows the recording (active, stop requested, pending stop, declared) so a
// page that dies half-way leaves enough behind for recovery.
import { isDesktopShell } from '$lib/env';
import { recordingCrumb as crumb } from './engine';
import { sha256Hex } from '$lib/recording/shared/sha256';
import {
	markActive,
	markLocalHeartbeat,
	markPendingStop,
	markStopManifestDeclared,
	markStopRequested,
	type RecordingIdentity
} from './markers';
import { legacySegmentService, TerminalSegmentRecoveryError, type LegacySegmentService } from './service';
import { discardLocalRecording, segmentId, type RecordingAudioStorage, type StoredAudioSegment } from './storage';

/** 16 kHz × mono × 2 bytes × 10 s. */
export const SEGMENT_THRESHOLD_BYTES = 320_000;
export const BYTES_PER_SECOND = 32_000;
export const REQUIRED_STORAGE_BYTES = 432_000_000;
export const LOCAL_HEARTBEAT_MS = 5_000;
export const UPLOAD_ATTEMPTS = 4;
export const UPLOAD_WAITS_MS = Object.freeze([300, 600, 1_200]);

export const segmentDurationMs = (byteSize: number) => Math.round((byteSize / BYTES_PER_SECOND) * 1000);

// ---- Storage readiness ----

export interface StorageReadiness {
	sufficient: boolean | null;
	persistent: boolean | null;
	availableBytes: number | null;
	requiredBytes: number;
	reason:
		| 'tauri_native_store'
		| 'storage_api_unavailable'
		| 'estimate_unavailable'
		| 'quota_insufficient'
		| 'persistent_granted'
		| 'persistent_denied';
}

export class RecordingStorageQuotaError extends Error {
	readonly readiness: StorageReadiness;
	constructor(readiness: StorageReadiness) {
		super('Recording local storage quota is insufficient.');
		this.name = 'RecordingStorageQuotaError';
		this.readiness = readiness;
	}
}

export interface StorageManagerLike {
	persist?(): Promise<boolean>;
	persisted?(): Promise<boolean>;
	estimate?(): Promise<{ quota?: number; usage?: number }>;
}

export async function checkStorageReadiness(
	desktop: boolean = isDesktopShell(),
	manager: StorageManagerLike | undefined = (globalThis.navigator as Navigator | undefined)?.storage
): Promise<StorageReadiness> {
	const requiredBytes = REQUIRED_STORAGE_BYTES;
	let readiness: StorageReadiness;
	if (desktop) readiness = { sufficient: true, persistent: true, availableBytes: null, requiredBytes, reason: 'tauri_native_store' };
	else if (!manager)
		readiness = { sufficient: null, persistent: null, availableBytes: null, requiredBytes, reason: 'storage_api_unavailable' };
	else {
		let persistent: boolean | null = null;
		try {
			persistent =
				typeof manager.persist === 'function'
					? await manager.persist()
					: typeof manager.persisted === 'function'
						? await manager.persisted()
						: null;
		} catch {
			persistent = null;
		}
		let estimate: { quota?: number; usage?: number } | undefined;
		try {
			estimate = typeof manager.estimate === 'function' ? await manager.estimate() : undefined;
		} catch {
			estimate = undefined;
		}
		if (!estimate) readiness = { sufficient: null, persistent, availableBytes: null, requiredBytes, reason: 'estimate_unavailable' };
		else if (typeof estimate.quota !== 'number')
			readiness = { sufficient: null, persistent, availableBytes: null, requiredBytes, reason: 'estimate_unavailable' };
		else {
			const availableBytes = Math.max(0, estimate.quota - (estimate.usage ?? 0));
			const sufficient = availableBytes >= requiredBytes;
			readiness = {
				sufficient,
				persistent,
				availableBytes,
				requiredBytes,
				reason: !sufficient ? 'quota_insufficient' : persistent ? 'persistent_granted' : 'persistent_denied'
			};
		}
	}
	crumb(
		'recording_storage_readiness_checked',
		{
			reason: readiness.reason,
			sufficient: readiness.sufficient ?? 'unknown',
			availableBytes: readiness.availableBytes ?? undefined,
			requiredBytes,
			persistent: readiness.persistent ?? 'unknown'
		},
		readiness.sufficient === false ? 'warning' : 'info'
	);
	return readiness;
}

// ---- One segment's upload ----

export interface UploadDeps {
	storage: RecordingAudioStorage;
	segments: LegacySegmentService;
	wait?: (ms: number) => Promise<void>;
}

const defaultWait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Upload URL, bytes, complete, then the local copy goes. Up to four tries; a terminal refusal
 * ends them at once. Rejects with the last error.
 */
export async function uploadStoredSegment(deps: UploadDeps, segment: StoredAudioSegment, clientInstanceId: string): Promise<void> {
	const wait = deps.wait ?? defaultWait;
	const metadata = {
		client_instance_id: clientInstanceId,
		segment_index: segment.segment_index,
		byte_size: segment.byte_size,
		checksum_sha256: segment.checksum_sha256
	};
	let last: unknown;
	for (let attempt = 0; attempt < UPLOAD_ATTEMPTS; attempt++) {
		if (attempt > 0) await wait(UPLOAD_WAITS_MS[attempt - 1]);
		try {
			const target = await deps.segments.uploadUrl(segment.recordingUuid, metadata);
			await deps.segments.putBytes(target, segment.bytes);
			await deps.segments.complete(segment.recordingUuid, metadata);
			await deps.storage.deleteSegment(segment.id);
			return;
		} catch (error) {
			last = error;
			if (error instanceof TerminalSegmentRecoveryError) break;
		}
	}
	throw last;
}

// ---- The session ----

export interface UploadSessionOptions {
	sessionUuid: string;
	recordingUuid: string;
	ownerClientId: string;
	storage: RecordingAudioStorage;
	segments?: LegacySegmentService;
	readiness?: () => Promise<StorageReadiness>;
	now?: () => number;
	wait?: (ms: number) => Promise<void>;
}

export class RecordingUploadSession {
	readonly sessionUuid: string;
	readonly recordingUuid: string;
	readonly ownerClientId: string;
	#storage: RecordingAudioStorage;
	#segments: LegacySegmentService;
	#readiness: () => Promise<StorageReadiness>;
	#now: () => number;
	#wait: ((ms: number) => Promise<void>) | undefined;
	#chunks: Uint8Array[] = [];
	#bufferedBytes = 0;
	#nextSegmentIndex = 0;
	#stopped = false;
	#uploadsEnabled = false;
	#flushQueue: Promise<void> = Promise.resolve();
	#uploadQueue: Promise<void> = Promise.resolve();
	#queued = new Set<string>();
	#pendingWrites = new Set<Promise<void>>();
	#writeErrors: unknown[] = [];
	#heartbeat: ReturnType<typeof setInterval> | null = null;

	constructor(options: UploadSessionOptions) {
		this.sessionUuid = options.sessionUuid;
		this.recordingUuid = options.recordingUuid;
		this.ownerClientId = options.ownerClientId;
		this.#storage = options.storage;
		this.#segments = options.segments ?? legacySegmentService;
		this.#readiness = options.readiness ?? (() => checkStorageReadiness());
		this.#now = options.now ?? Date.now;
		this.#wait = options.wait;
	}

	get segmentCount(): number {
		return this.#nextSegmentIndex;
	}

	get #identity(): RecordingIdentity {
		return { sessionUuid: this.sessionUuid, recordingUuid: this.recordingUuid, ownerClientId: this.ownerClientId };
	}

	#iso(): string {
		return new Date(this.#now()).toISOString();
	}

	async prepare(): Promise<void> {
		const readiness = await this.#readiness();
		if (readiness.sufficient === false) throw new RecordingStorageQuotaError(readiness);
		await this.#storage.prepare();
		await markActive(this.#storage, this.#identity, this.#iso());
		this.#stopHeartbeat();
		this.#heartbeat = setInterval(() => {
			markLocalHeartbeat(this.#storage, this.#identity, this.#iso()).catch(() => {});
		}, LOCAL_HEARTBEAT_MS);
	}

	startUploading(): void {
		if (this.#uploadsEnabled) return;
		this.#uploadsEnabled = true;
		void this.#queueStored();
	}

	appendChunk(chunk: ArrayBuffer | ArrayBufferView): void {
		if (this.#stopped) return;
		const bytes =
			chunk instanceof ArrayBuffer
				? new Uint8Array(chunk.slice(0))
				: new Uint8Array(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength));
		this.#chunks.push(bytes);
		this.#bufferedBytes += bytes.byteLength;
		if (this.#bufferedBytes >= SEGMENT_THRESHOLD_BYTES) this.#trackWrite(this.#flush());
	}

	#trackWrite(write: Promise<void>): void {
		const tracked = write.catch((error) => {
			this.#writeErrors.push(error);
		});
		this.#pendingWrites.add(tracked);
		void tracked.finally(() => this.#pendingWrites.delete(tracked));
	}

	/** Serialised: one segment written at a time, in order. */
	#flush(all = false): Promise<void> {
		const run = this.#flushQueue.then(() => this.#flushNow(all));
		this.#flushQueue = run.catch(() => {});
		return run;
	}

	async #flushNow(all: boolean): Promise<void> {
		while (this.#chunks.length > 0 && (all || this.#bufferedBytes >= SEGMENT_THRESHOLD_BYTES)) {
			// One segment's worth at a time: after a failed write the buffer holds more than one
			// segment, and a retried segment must not grow past what the service accepts.
			const taken: Uint8Array[] = [];
			let size = 0;
			while (this.#chunks.length > 0 && size < SEGMENT_THRESHOLD_BYTES) {
				const chunk = this.#chunks.shift()!;
				taken.push(chunk);
				size += chunk.byteLength;
			}
			this.#bufferedBytes -= size;
			const index = this.#nextSegmentIndex++;
			const joined = new Uint8Array(size);
			let at = 0;
			for (const chunk of taken) {
				joined.set(chunk, at);
				at += chunk.byteLength;
			}
			try {
				const segment: StoredAudioSegment = {
					id: segmentId(this.recordingUuid, index),
					sessionUuid: this.sessionUuid,
					recordingUuid: this.recordingUuid,
					segment_index: index,
					byte_size: size,
					duration_ms: segmentDurationMs(size),
					checksum_sha256: await sha256Hex(joined),
					bytes: joined.buffer,
					createdAt: this.#iso()
				};
				await this.#storage.putSegment(segment);
				if (this.#uploadsEnabled && !this.#stopped) this.#queueUpload(segment.id, segment);
			} catch (error) {
				// The audio stays: the next flush writes it again under the same index.
				this.#nextSegmentIndex = index;
				this.#chunks.unshift(...taken);
				this.#bufferedBytes += size;
				crumb(
					'recording_segment_local_persist_failed',
					{ recordingUuid: this.recordingUuid, segmentIndex: index, byteSize: size },
					'error'
				);
				throw error;
			}
		}
	}

	async #queueStored(): Promise<void> {
		try {
			for (const segment of await this.#storage.getSegments(this.recordingUuid)) this.#queueUpload(segment.id);
		} catch {
			crumb('recording_pending_segment_queue_failed', { recordingUuid: this.recordingUuid }, 'warning');
		}
	}

	/** A segment just written travels with its bytes; one queued from the store is read back when its turn comes. */
	#queueUpload(id: string, written?: StoredAudioSegment): void {
		if (this.#queued.has(id)) return;
		this.#queued.add(id);
		this.#uploadQueue = this.#uploadQueue.then(async () => {
			try {
				const segment = written ?? (await this.#storage.getSegments(this.recordingUuid)).find((s) => s.id === id);
				if (segment)
					await uploadStoredSegment({ storage: this.#storage, segments: this.#segments, wait: this.#wait }, segment, this.ownerClientId);
			} catch (error) {
				const index = Number(id.slice(id.lastIndexOf(':') + 1));
				crumb('recording_segment_upload_failed', { recordingUuid: this.recordingUuid, segmentIndex: index }, 'warning');
				console.warn('[recording] segment upload failed:', error);
			} finally {
				this.#queued.delete(id);
			}
			await this.#clearIfComplete().catch(() => {});
		});
	}

	/** Resolves once every upload queued so far has been tried. */
	uploadsSettled(): Promise<void> {
		return this.#uploadQueue;
	}

	async markStopRequested(at: string): Promise<void> {
		await markStopRequested(this.#storage, this.#identity, this.#iso(), at);
	}

	async stopAndFinalize(): Promise<{ segmentCount: number; captureClosedAt: string }> {
		this.#stopped = true;
		try {
			this.#trackWrite(this.#flush(true));
			while (this.#pendingWrites.size > 0) await Promise.all([...this.#pendingWrites]);
			if (this.#writeErrors.length > 0 && this.#chunks.length > 0) {
				// The last try of what is still buffered decides.
				await this.#flush(true);
			}
			if (this.#chunks.length > 0) throw this.#writeErrors[0] ?? new Error('Recording audio could not be stored locally.');
			const segmentCount = this.#nextSegmentIndex;
			const captureClosedAt = this.#iso();
			await markPendingStop(this.#storage, this.#identity, captureClosedAt, { expectedSegmentCount: segmentCount, captureClosedAt });
			this.#uploadsEnabled = true;
			await this.#queueStored();
			return { segmentCount, captureClosedAt };
		} finally {
			this.#stopHeartbeat();
		}
	}

	async markStopManifestDeclared(): Promise<void> {
		await markStopManifestDeclared(this.#storage, this.#identity, this.#iso());
		await this.#clearIfComplete();
	}

	async #clearIfComplete(): Promise<void> {
		if (this.#queued.size > 0 || this.#pendingWrites.size > 0) return;
		const record = await this.#storage.getRecording(this.recordingUuid);
		if (!record?.stopManifestDeclaredAt) return;
		if ((await this.#storage.getSegments(this.recordingUuid)).length > 0) return;
		await discardLocalRecording(this.#storage, this.recordingUuid);
	}

	/**
	 * Ends collecting without declaring anything: what is buffered becomes one more segment (the
	 * audio of an interrupted recording is kept), then as `release`.
	 */
	async flushAndRelease(): Promise<void> {
		this.#stopped = true;
		this.#stopHeartbeat();
		try {
			await this.#flush(true);
		} catch {
			// The write error is already noted; the audio stays buffered for a later stop.
			return;
		}
		this.release();
	}

	release(): void {
		this.#stopped = true;
		this.#chunks = [];
		this.#bufferedBytes = 0;
		this.#stopHeartbeat();
	}

	async abort(): Promise<void> {
		this.release();
		// A write under way would otherwise land after the discard and leave audio behind.
		await this.#flushQueue;
		try {
			await discardLocalRecording(this.#storage, this.recordingUuid);
		} catch {
			// Nothing more can be done here; recovery sees what is left.
		}
	}

	#stopHeartbeat(): void {
		if (this.#heartbeat !== null) clearInterval(this.#heartbeat);
		this.#heartbeat = null;
	}
}
