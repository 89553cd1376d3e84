// The shapes the session pages and the shell read from the current recording path's
// recorder. Everything here is stable: the pages compose these members and nothing else.
import type { MicrophoneSelection } from '$lib/recording/shared/capture';

/** The recorder's phase. */
export type AudioV3RecorderStatus = 'idle' | 'starting' | 'recording' | 'stopping' | 'cancelling' | 'capture-lost' | 'error';

/** A reason the capture ended on its own; what was captured is kept and delivered. */
export type AudioV3LossReason = 'CaptureLost' | 'RecordingInvalidated' | 'BrowserPersistenceFailed';

export type AudioHealthIssueCode = 'sustained_low_activity';

export interface AudioHealthIssue {
	code: AudioHealthIssueCode;
	confidence: 'low' | 'medium' | 'high';
}

/** The error names a start can end with that the pages map to their own texts. */
export const AUDIO_V3_START_ERRORS = Object.freeze({
	connectionUnavailable: 'ConnectionUnavailable',
	alreadyActive: 'RecordingAlreadyActive',
	declareFailed: 'DeclareError'
} as const);

/**
 * Every error name the recorder itself sets. Capture and engine failures add their own
 * (the browser's media error names, "PreferredMicrophoneUnavailable",
 * "RecordingStorageQuotaError", "UnknownError", …).
 */
export const AUDIO_V3_RECORDER_ERRORS = Object.freeze({
	...AUDIO_V3_START_ERRORS,
	recordingIdUnavailable: 'RecordingIdUnavailable',
	deliveryBeginFailed: 'DeliveryBeginFailed',
	captureBusy: 'CaptureBusy',
	captureLost: 'CaptureLost',
	recordingInvalidated: 'RecordingInvalidated',
	browserPersistenceFailed: 'BrowserPersistenceFailed',
	storageQuota: 'RecordingStorageQuotaError',
	/** Desktop: the recording's folder on this computer cannot be made, read or written. */
	storageUnavailable: 'RecordingStorageUnavailable',
	unknown: 'UnknownError'
} as const);

export interface AudioV3SessionRecorder {
	/** The phase; reactive like every member below. */
	readonly status: AudioV3RecorderStatus;
	/** The engine's RMS level, 0 to about 1 (see `meterDisplayLevel` for a meter). */
	readonly level: number;
	/** Why the last start failed or why the capture was lost; null otherwise. */
	readonly errorName: string | null;
	/** Browser: the microphone track is muted or no audio arrives. Desktop: always false. */
	readonly signalLost: boolean;
	readonly audioHealthIssues: readonly AudioHealthIssue[];
	/** Desktop: segment writes keep failing (the disk is full). Browser: always false. */
	readonly storageFailing: boolean;
	/** Desktop: while the capture runs, its delivery cannot reach the service (the audio is
	 * kept on this computer and sent when it can). Browser: always false. */
	readonly serviceUnreachable: boolean;
	/** Desktop: the audio the current or last recording lost (dropped when the machine could
	 * not keep up), kept until the next start; null when none was lost. Browser: always null. */
	readonly lostAudio: { recordingUuid: string; seconds: number } | null;
	/** Desktop: the seconds a recording of this page lost, for as long as the page lives (a
	 * later capture keeps it); null when none was lost or the recording is not this page's. */
	lostAudioOf(recordingUuid: string): number | null;
	/** How long a recording of this page captured, in ms, once it ended (stopped or lost), for
	 * as long as the page lives; null for a recording still running or not this page's. */
	recordedMsOf(recordingUuid: string): number | null;
	/** status is "starting", "recording", "stopping" or "cancelling". */
	readonly hasActiveCapture: boolean;
	/** The session being recorded; set at start, cleared by stop, cancel and reset. */
	readonly sessionUuid: string | null;
	/** The recording being delivered (the service's `recording_uuid`). */
	readonly recordingUuid: string | null;
	/** When the capture began, on the `monotonicNow()` clock; drives the elapsed clock. */
	readonly captureStartedAtMonotonicMs: number | null;
	/** The microphone selection the capture starts with. */
	readonly mic: MicrophoneSelection;
	/** True when the recording runs; false when refused or failed (reason in errorName). Never throws. */
	start(sessionUuid: string): Promise<boolean>;
	/** Ends the recording; what was captured is delivered. Always resolves. */
	stop(): Promise<void>;
	/** Ends the recording and throws its audio away. Always resolves. */
	cancel(): Promise<void>;
}
