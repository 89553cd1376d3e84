// Recordings a closed or crashed page left in the outbox: which ones to finish, and finishing
// one (stop request and stop manifest where the record calls for them, then every local segment
// the service has not confirmed yet).
import { markRecoveryStatus, markStopManifestDeclared, markStopRequested, type RecordingIdentity } from './markers';
import {
	legacyRecordingService,
	legacySegmentService,
	TerminalSegmentRecoveryError,
	type LegacyRecordingService,
	type LegacySegmentService,
	type SegmentManifestStatus
} from './service';
import { discardLocalRecording, type RecordingAudioStorage, type StoredAudioSegmentMetadata } from './storage';
import { uploadStoredSegment } from './upload-session';

export const RECOVERY_STALE_AFTER_MS = 30_000;

export interface RecoveryCandidate {
	sessionUuid: string;
	recordingUuid: string;
	ownerClientId: string | null;
	status: string;
	pendingSegmentCount: number;
	lastHeartbeatAt: string | null;
}

const ACCEPTING_STATUSES = ['recording', 'stop_requested', 'stopping', 'recovery_pending'];

export interface FindOptions {
	staleAfterMs?: number;
	now?: number;
	/** A recording this page is capturing right now: never a candidate, however quiet it looks. */
	liveRecordingUuid?: string | null;
}

const isStale = (at: string | null | undefined, now: number, staleAfterMs: number) => {
	const time = at ? Date.parse(at) : NaN;
	return !Number.isFinite(time) || now - time >= staleAfterMs;
};

/** The segments without their audio: the metadata listing where the store has one. */
async function listSegmentMetadata(storage: RecordingAudioStorage): Promise<StoredAudioSegmentMetadata[]> {
	return storage.getAllSegmentMetadata ? storage.getAllSegmentMetadata() : storage.getAllSegments();
}

export async function findRecoverableRecordings(storage: RecordingAudioStorage, options: FindOptions = {}): Promise<RecoveryCandidate[]> {
	const staleAfterMs = options.staleAfterMs ?? RECOVERY_STALE_AFTER_MS;
	const now = options.now ?? Date.now();
	const [records, segments] = await Promise.all([storage.getAllRecordings(), listSegmentMetadata(storage)]);
	const counts = new Map<string, { count: number; first: StoredAudioSegmentMetadata }>();
	for (const segment of segments) {
		const entry = counts.get(segment.recordingUuid);
		if (entry) entry.count += 1;
		else counts.set(segment.recordingUuid, { count: 1, first: segment });
	}
	const candidates: RecoveryCandidate[] = [];
	const recorded = new Set<string>();
	for (const record of records) {
		recorded.add(record.recordingUuid);
		if (record.status === 'blocked' || record.recordingUuid === options.liveRecordingUuid) continue;
		const stale =
			record.status === 'active' ? isStale(record.lastHeartbeatAt, now, staleAfterMs) : isStale(record.updatedAt, now, staleAfterMs);
		if (!stale) continue;
		candidates.push({
			sessionUuid: record.sessionUuid,
			recordingUuid: record.recordingUuid,
			ownerClientId: record.ownerClientId || null,
			status: record.status,
			pendingSegmentCount: counts.get(record.recordingUuid)?.count ?? 0,
			lastHeartbeatAt: record.lastHeartbeatAt ?? null
		});
	}
	for (const [recordingUuid, { count, first }] of counts) {
		if (recorded.has(recordingUuid) || recordingUuid === options.liveRecordingUuid) continue;
		candidates.push({
			sessionUuid: first.sessionUuid,
			recordingUuid,
			ownerClientId: null,
			status: 'orphaned_segments',
			pendingSegmentCount: count,
			lastHeartbeatAt: null
		});
	}
	return candidates.sort((a, b) => a.recordingUuid.localeCompare(b.recordingUuid));
}

export interface RecoveryDeps {
	storage: RecordingAudioStorage;
	service?: Pick<LegacyRecordingService, 'stopRequest' | 'stop'>;
	segments?: LegacySegmentService;
	/** This page's client instance id: the owner when neither the caller nor the record names one. */
	clientInstanceId: string;
	now?: () => number;
	wait?: (ms: number) => Promise<void>;
}

export interface RecoveryResult {
	recordingUuid: string;
	segmentCount: number;
	uploadedSegmentCount: number;
	skippedAlreadyConfirmedSegmentCount: number;
	confirmedSegmentCount: number;
}

export const accepting = (status: SegmentManifestStatus) =>
	status.audio_segments_closed_at === null && ACCEPTING_STATUSES.includes(status.recording_status);

export async function recoverInterruptedRecording(
	deps: RecoveryDeps,
	target: { sessionUuid: string; recordingUuid: string; ownerClientId?: string | null }
): Promise<RecoveryResult> {
	const { storage } = deps;
	const service = deps.service ?? legacyRecordingService;
	const segmentsApi = deps.segments ?? legacySegmentService;
	const now = deps.now ?? Date.now;
	const iso = () => new Date(now()).toISOString();
	const before = await storage.getRecording(target.recordingUuid);
	const owner = target.ownerClientId || before?.ownerClientId || deps.clientInstanceId;
	const identity: RecordingIdentity = {
		sessionUuid: target.sessionUuid || before?.sessionUuid || '',
		recordingUuid: target.recordingUuid,
		ownerClientId: owner
	};
	try {
		await markRecoveryStatus(storage, identity, iso(), 'recovering');
		const record = await storage.getRecording(target.recordingUuid);
		if (record?.stopRequestedAt) {
			await service.stopRequest(target.recordingUuid, owner);
			await markStopRequested(storage, identity, iso(), record.stopRequestedAt);
		}
		if (record && record.expectedSegmentCount !== null && record.captureClosedAt && !record.stopManifestDeclaredAt) {
			await service.stop(target.recordingUuid, {
				client_instance_id: owner,
				segment_count: record.expectedSegmentCount,
				capture_closed_at: record.captureClosedAt
			});
			await markStopManifestDeclared(storage, identity, iso());
		}
		let status = await segmentsApi.status(target.recordingUuid);
		const local = await storage.getSegments(target.recordingUuid);
		const confirmed = new Set(status.confirmed_segment_indexes);
		if (local.some((s) => !confirmed.has(s.segment_index)) && !accepting(status)) {
			throw new TerminalSegmentRecoveryError('Recording no longer accepts pending local audio segments.');
		}
		let uploaded = 0;
		let skipped = 0;
		for (const segment of local) {
			if (confirmed.has(segment.segment_index)) {
				await storage.deleteSegment(segment.id);
				skipped += 1;
			} else {
				await uploadStoredSegment({ storage, segments: segmentsApi, wait: deps.wait }, segment, owner);
				uploaded += 1;
			}
		}
		if (uploaded > 0) status = await segmentsApi.status(target.recordingUuid);
		if ((await storage.getSegments(target.recordingUuid)).length === 0) await discardLocalRecording(storage, target.recordingUuid);
		const highestLocal = local.reduce((max, s) => Math.max(max, s.segment_index + 1), 0);
		const highestConfirmed = status.confirmed_segment_indexes.reduce((max, i) => Math.max(max, i + 1), 0);
		return {
			recordingUuid: target.recordingUuid,
			segmentCount: Math.max(record?.expectedSegmentCount ?? 0, highestLocal, highestConfirmed),
			uploadedSegmentCount: uploaded,
			skippedAlreadyConfirmedSegmentCount: skipped,
			confirmedSegmentCount: status.confirmed_segment_count
		};
	} catch (error) {
		const terminal = error instanceof TerminalSegmentRecoveryError;
		const message = (error as { message?: string } | null)?.message || 'Recording recovery failed.';
		try {
			await markRecoveryStatus(storage, identity, iso(), terminal ? 'blocked' : 'failed', message);
		} catch {
			// The record keeps what it had; the error below is what counts.
		}
		throw error;
	}
}

// ---- Recoveries that keep failing ----

export const RECOVERY_BACKOFF_FIRST_MS = 60_000;
export const RECOVERY_BACKOFF_MAX_MS = 30 * 60_000;

/**
 * Per page, in memory: a recording whose recovery failed waits 1, 2, 4 … up to 30 minutes
 * before this page tries it again; a success forgets it.
 */
export function createRecoveryBackoff(now: () => number = Date.now) {
	const entries = new Map<string, { failures: number; notBefore: number }>();
	return {
		ready(recordingUuid: string): boolean {
			const entry = entries.get(recordingUuid);
			return !entry || now() >= entry.notBefore;
		},
		failed(recordingUuid: string): number {
			const failures = (entries.get(recordingUuid)?.failures ?? 0) + 1;
			const delay = Math.min(RECOVERY_BACKOFF_FIRST_MS * 2 ** (failures - 1), RECOVERY_BACKOFF_MAX_MS);
			entries.set(recordingUuid, { failures, notBefore: now() + delay });
			return delay;
		},
		succeeded(recordingUuid: string): void {
			entries.delete(recordingUuid);
		},
		get size() {
			return entries.size;
		}
	};
}

export type RecoveryBackoff = ReturnType<typeof createRecoveryBackoff>;
