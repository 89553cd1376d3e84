// The local record's state changes. Each reads the stored record, keeps what the change does not
// touch and writes the whole record back.
import type { RecordingAudioStorage, StoredRecording } from './storage';

export interface RecordingIdentity {
	sessionUuid: string;
	recordingUuid: string;
	ownerClientId: string;
}

type Change = (stored: StoredRecording | undefined, now: string) => Partial<StoredRecording>;

async function mark(storage: RecordingAudioStorage, identity: RecordingIdentity, now: string, change: Change): Promise<StoredRecording> {
	const stored = await storage.getRecording(identity.recordingUuid);
	const record: StoredRecording = {
		id: identity.recordingUuid,
		sessionUuid: identity.sessionUuid,
		recordingUuid: identity.recordingUuid,
		ownerClientId: identity.ownerClientId,
		status: stored?.status ?? 'active',
		createdAt: stored?.createdAt ?? now,
		updatedAt: now,
		lastHeartbeatAt: stored?.lastHeartbeatAt ?? now,
		lastError: '',
		stopRequestedAt: stored?.stopRequestedAt ?? null,
		captureClosedAt: stored?.captureClosedAt ?? null,
		expectedSegmentCount: stored?.expectedSegmentCount ?? null,
		stopManifestDeclaredAt: stored?.stopManifestDeclaredAt ?? null,
		...change(stored, now)
	};
	await storage.putRecording(record);
	return record;
}

export const markActive = (storage: RecordingAudioStorage, identity: RecordingIdentity, now: string) =>
	mark(storage, identity, now, () => ({
		status: 'active',
		lastHeartbeatAt: now,
		stopRequestedAt: null,
		captureClosedAt: null,
		expectedSegmentCount: null,
		stopManifestDeclaredAt: null
	}));

/** Refreshes the heartbeat of an "active" record; any other record is left as it is. */
export async function markLocalHeartbeat(storage: RecordingAudioStorage, identity: RecordingIdentity, now: string): Promise<void> {
	const stored = await storage.getRecording(identity.recordingUuid);
	if (stored?.status !== 'active') return;
	await storage.putRecording({ ...stored, updatedAt: now, lastHeartbeatAt: now });
}

export const markStopRequested = (storage: RecordingAudioStorage, identity: RecordingIdentity, now: string, at?: string) =>
	mark(storage, identity, now, (stored) => ({ status: 'stop_requested', stopRequestedAt: stored?.stopRequestedAt ?? at ?? now }));

export const markPendingStop = (
	storage: RecordingAudioStorage,
	identity: RecordingIdentity,
	now: string,
	stop: { expectedSegmentCount: number; captureClosedAt: string; stopRequestedAt?: string }
) =>
	mark(storage, identity, now, (stored) => ({
		status: 'pending_stop',
		captureClosedAt: stop.captureClosedAt,
		expectedSegmentCount: stop.expectedSegmentCount,
		stopRequestedAt: stored?.stopRequestedAt ?? stop.stopRequestedAt ?? now
	}));

export const markStopManifestDeclared = (storage: RecordingAudioStorage, identity: RecordingIdentity, now: string, at?: string) =>
	mark(storage, identity, now, (stored) => ({
		status: 'pending_stop',
		stopManifestDeclaredAt: stored?.stopManifestDeclaredAt ?? at ?? now,
		stopRequestedAt: stored?.stopRequestedAt ?? now
	}));

export const markRecoveryStatus = (
	storage: RecordingAudioStorage,
	identity: RecordingIdentity,
	now: string,
	status: 'recovering' | 'failed' | 'blocked',
	lastError = ''
) => mark(storage, identity, now, () => ({ status, lastError: status === 'recovering' ? '' : lastError }));
