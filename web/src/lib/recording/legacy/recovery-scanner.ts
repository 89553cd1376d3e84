// Finishes recordings an earlier page left in the outbox: one scan at a time, at start, every
// minute, when the browser is back online and when the page becomes visible. A recording whose
// recovery keeps failing waits longer each time (per page) instead of being retried every
// minute for ever.
import { recordingCrumb as crumb } from './engine';
import {
	createRecoveryBackoff,
	findRecoverableRecordings,
	recoverInterruptedRecording,
	RECOVERY_STALE_AFTER_MS,
	type RecoveryBackoff,
	type RecoveryDeps
} from './recovery';
import type { RecordingAudioStorage } from './storage';

export const RECOVERY_SCAN_INTERVAL_MS = 60_000;

export interface RecoveryScannerDeps {
	storage: RecordingAudioStorage;
	/** This page's engine: its own recording is never touched while it runs. */
	engine: {
		readonly phase: string;
		readonly recording: { uuid: string } | null;
		readonly clientInstanceId: string;
		settled?(): Promise<void>;
	};
	recover?: (
		deps: RecoveryDeps,
		target: { sessionUuid: string; recordingUuid: string; ownerClientId: string }
	) => Promise<{ uploadedSegmentCount: number }>;
	backoff?: RecoveryBackoff;
	window?: Pick<Window, 'addEventListener' | 'removeEventListener'>;
	document?: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'>;
	now?: () => number;
}

export function createRecoveryScanner(deps: RecoveryScannerDeps) {
	const now = deps.now ?? Date.now;
	const backoff = deps.backoff ?? createRecoveryBackoff(now);
	const recover = deps.recover ?? recoverInterruptedRecording;
	let running = false;
	let disposed = false;
	let timer: ReturnType<typeof setInterval> | null = null;

	function liveRecordingUuid(): string | null {
		return deps.engine.phase !== 'idle' ? (deps.engine.recording?.uuid ?? null) : null;
	}

	async function scan(): Promise<void> {
		if (running || disposed) return;
		running = true;
		try {
			// On the desktop a capture an earlier page left running is stopped first (its record
			// then reads "pending stop"); scanning before that could act on audio still arriving.
			await deps.engine.settled?.();
			const candidates = await findRecoverableRecordings(deps.storage, {
				staleAfterMs: RECOVERY_STALE_AFTER_MS,
				now: now(),
				liveRecordingUuid: liveRecordingUuid()
			});
			crumb('recording_recovery_scan_completed', { candidateCount: candidates.length });
			for (const candidate of candidates) {
				if (disposed) return;
				// The engine may have started this very recording since the listing.
				if (candidate.recordingUuid === liveRecordingUuid() || !backoff.ready(candidate.recordingUuid)) continue;
				try {
					const result = await recover(
						{ storage: deps.storage, clientInstanceId: deps.engine.clientInstanceId, now },
						{
							sessionUuid: candidate.sessionUuid,
							recordingUuid: candidate.recordingUuid,
							ownerClientId: candidate.ownerClientId ?? deps.engine.clientInstanceId
						}
					);
					backoff.succeeded(candidate.recordingUuid);
					crumb('recording_recovery_completed', {
						recordingUuid: candidate.recordingUuid,
						pendingSegmentCount: candidate.pendingSegmentCount,
						uploadedSegmentCount: result.uploadedSegmentCount
					});
				} catch (error) {
					const retryInMs = backoff.failed(candidate.recordingUuid);
					console.error('Failed to recover interrupted recording:', error);
					crumb(
						'recording_recovery_failed',
						{
							recordingUuid: candidate.recordingUuid,
							status: candidate.status,
							pendingSegmentCount: candidate.pendingSegmentCount,
							retryInMs
						},
						'warning'
					);
				}
			}
		} catch (error) {
			console.error('Failed to scan interrupted recordings:', error);
			crumb('recording_recovery_scan_failed', {}, 'warning');
		} finally {
			running = false;
		}
	}

	const onOnline = () => {
		crumb('recording_network_online');
		void scan();
	};
	const onVisibility = () => {
		const visibilityState = deps.document?.visibilityState;
		crumb('recording_recovery_visibility_changed', { visibilityState });
		if (visibilityState === 'visible') void scan();
	};

	return {
		/** Starts scanning; returns the function that stops it. */
		mount(): () => void {
			disposed = false;
			deps.window?.addEventListener('online', onOnline);
			deps.document?.addEventListener('visibilitychange', onVisibility);
			timer = setInterval(() => void scan(), RECOVERY_SCAN_INTERVAL_MS);
			void scan();
			return () => {
				disposed = true;
				if (timer !== null) clearInterval(timer);
				timer = null;
				deps.window?.removeEventListener('online', onOnline);
				deps.document?.removeEventListener('visibilitychange', onVisibility);
			};
		},
		scan,
		get running() {
			return running;
		}
	};
}
