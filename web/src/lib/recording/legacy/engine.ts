// What the legacy recorder needs of a capture engine: the native capture (desktop window: the
// native store and the native sync worker) or the page's own (browser: the page stores and
// uploads). The recorder owns the recording as the service sees it; an engine owns the local
// capture and its delivery, and how it reacts when the service or the network gives up.
import { isStaleAuthError } from '$lib/credentials/snapshot';
import { addReportBreadcrumb } from '$lib/reporting';
import type { HeartbeatStatus } from './heartbeat';
import type { LegacyRecording, StopManifest } from './service';

export type RecorderPhase = 'idle' | 'starting' | 'recording' | 'stopping' | 'canceling' | 'unhealthy';
export type FailureReason = 'network' | 'cancel' | 'storage' | 'interrupted' | 'connection_lost';
export type StartFailure = 'already_active' | 'start' | 'microphone' | 'power' | 'storage';
export type StopFailure = 'stop' | 'network' | 'storage';
export type CancelFailure = 'cancel' | 'network';
export type UpdateSource = 'start' | 'confirm' | 'heartbeat' | 'stop' | 'cancel' | 'setup_cancel' | 'interrupted';

export type RecorderResult<R extends string> =
	| { ok: true; recording: LegacyRecording }
	| { ok: false; reason: R; recording?: LegacyRecording; error?: unknown };

export type LegacyRecordingEvent =
	| { type: 'recording-updated'; source: UpdateSource; sessionUuid: string | null; recording: LegacyRecording }
	| { type: 'recording-interrupted'; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'heartbeat-lost'; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'recording-capture-lost'; reason: string; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'recording-capture-stop-failed'; reason: string; sessionUuid: string | null; recording: LegacyRecording | null; error: unknown }
	| { type: 'orphaned-capture-stopped'; sessionUuid: string | null; recording: null };

export interface LiveCapture {
	isRecording: boolean;
	duration: number;
	audioLevel: number;
	deviceLabel: string;
	deviceDisconnected: boolean;
	hasReceivedSignal: boolean;
	signalLost: boolean;
	runtimeStatus: HeartbeatStatus;
	wakeLockStatus: string;
	audioContextState: string;
	audioSuspensionCount: number;
	sampleDeficitMs: number;
	/** Desktop: seconds of audio the native capture lost (dropped callbacks, segments not stored). */
	lostSeconds: number;
}

export const IDLE_LIVE_CAPTURE: Readonly<LiveCapture> = Object.freeze({
	lostSeconds: 0,
	isRecording: false,
	duration: 0,
	audioLevel: 0,
	deviceLabel: '',
	deviceDisconnected: false,
	hasReceivedSignal: false,
	signalLost: false,
	runtimeStatus: 'idle',
	wakeLockStatus: 'idle',
	audioContextState: 'unavailable',
	audioSuspensionCount: 0,
	sampleDeficitMs: 0
});

/** The recording the engine captures for. */
export interface CaptureContext {
	sessionUuid: string;
	recordingUuid: string;
	clientInstanceId: string;
}

/** What the engine knows of the stop manifest: the recorder adds the client instance. */
export type CaptureStopManifest = Omit<StopManifest, 'client_instance_id'>;

/** The recorder's state as the engines read and steer it. */
export interface LegacyRecorderState {
	phase: RecorderPhase;
	sessionUuid: string | null;
	recording: LegacyRecording | null;
	lastFailureReason: FailureReason | null;
	heartbeatStatus: HeartbeatStatus;
}

/** What the recorder lends its engine. */
export interface LegacyRecorderPort {
	readonly state: LegacyRecorderState;
	updated(source: UpdateSource, recording: LegacyRecording): void;
	emit(event: LegacyRecordingEvent): void;
	/** Ends the heartbeat and publishes its status. */
	stopHeartbeat(): void;
	syncHeartbeatStatus(): void;
	/** The local capture ended by itself: the recorder stops the recording once. */
	captureLost(reason: string): void;
	iso(): string;
}

export interface LegacyCaptureEngine {
	/** Local capture runs. */
	readonly capturing: boolean;
	liveCapture(heartbeat: HeartbeatStatus): LiveCapture;
	/** Desktop: seconds of audio a recording of this page lost (0 when none or unknown). */
	lostSecondsOf?(recordingUuid: string): number;
	/** Once the start is under way and before the service is asked: may the microphone be used? */
	permit(): Promise<boolean>;
	/** Starts local capture into the created recording; throws when it cannot. */
	beginCapture(context: CaptureContext): Promise<void>;
	/** After the service confirmed the recording: delivery starts. */
	beginDelivery(): Promise<void>;
	classifyStartError(error: unknown): StartFailure;
	/** A start failed after the capture began: undo it, local audio included. */
	abortStart(recordingUuid: string): Promise<void>;
	/** The heartbeat stopped reaching the service. */
	heartbeatLost(): void;
	/** The service asked this recording to stop. */
	serviceStopRequested(): void;
	/** Ends local capture for a stop; calls `requestStop` once the local stop is recorded. */
	closeCapture(context: CaptureContext, requestStop: () => void): Promise<CaptureStopManifest>;
	/** After the service took the stop manifest. */
	stopDeclared(context: CaptureContext): Promise<void>;
	/** Where a failed stop leaves the recorder. */
	stopFailed(error: unknown): { phase: RecorderPhase; reason: Exclude<StopFailure, 'stop'> };
	/** After a stop ended either way. */
	stopSettled(): Promise<void>;
	/** After the service cancelled: local capture and audio go. */
	discard(recordingUuid: string): Promise<void>;
	/** The first mount of the page: anything a previous page of this window left. */
	firstMount(): Promise<void> | null;
}

/** A diagnostics breadcrumb of category "recording"; reporting never changes what the engine does. */
export function recordingCrumb(message: string, data: Record<string, unknown> = {}, level: 'info' | 'warning' | 'error' = 'info'): void {
	try {
		addReportBreadcrumb({
			category: 'recording',
			level,
			message,
			data: Object.fromEntries(Object.entries(data).filter(([, v]) => v !== undefined))
		});
	} catch {
		// Diagnostics never change what the engine does.
	}
}

export function logRecordingFailure(what: string, error: unknown): void {
	if (!isStaleAuthError(error)) console.error(`[recording] ${what}:`, error);
}
