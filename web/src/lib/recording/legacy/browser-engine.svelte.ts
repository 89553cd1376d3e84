// The legacy recorder's engine in a browser: the page captures, stores the segments in its own
// outbox and uploads them while recording.
import type { HeartbeatStatus } from './heartbeat';
import { markStopManifestDeclared, markStopRequested } from './markers';
import type { RecordingAudioStorage } from './storage';
import { createBrowserPcmCapture, type BrowserPcmCapture } from './browser-capture.svelte';
import { RecordingUploadSession, type UploadSessionOptions } from './upload-session';
import type { LegacyMicrophones } from './microphones.svelte';
import { classifyBrowserStartError } from './errors';
import {
	IDLE_LIVE_CAPTURE,
	logRecordingFailure as logFailure,
	recordingCrumb as crumb,
	type CaptureContext,
	type CaptureStopManifest,
	type LegacyCaptureEngine,
	type LegacyRecorderPort,
	type LiveCapture,
	type RecorderPhase,
	type StartFailure,
	type StopFailure
} from './engine';

export type UploadSessionFactory = (
	options: Pick<UploadSessionOptions, 'sessionUuid' | 'recordingUuid' | 'ownerClientId'>
) => RecordingUploadSession;

export interface BrowserEngineDeps {
	storage: RecordingAudioStorage;
	microphones: LegacyMicrophones;
	/** The page's own capture; made here when left out. */
	browserCapture?: BrowserPcmCapture;
	/** The page's upload session of one recording. */
	createUploadSession?: UploadSessionFactory;
}

class BrowserLegacyEngine implements LegacyCaptureEngine {
	readonly #storage: RecordingAudioStorage;
	readonly #microphones: LegacyMicrophones;
	readonly #port: LegacyRecorderPort;
	readonly #pageCapture: BrowserPcmCapture;
	readonly #newUploadSession: UploadSessionFactory;
	#uploadSession: RecordingUploadSession | null = null;

	constructor(deps: BrowserEngineDeps, port: LegacyRecorderPort) {
		const storage = deps.storage;
		this.#storage = storage;
		this.#microphones = deps.microphones;
		this.#port = port;
		this.#pageCapture = deps.browserCapture ?? createBrowserPcmCapture();
		this.#newUploadSession = deps.createUploadSession ?? ((options) => new RecordingUploadSession({ ...options, storage }));
	}

	get capturing(): boolean {
		return this.#pageCapture.isRecording;
	}

	async #stopPageCapture(): Promise<void> {
		this.#pageCapture.setChunkHandler(null);
		this.#pageCapture.setCaptureLostHandler(null);
		try {
			await this.#pageCapture.stop();
		} catch (error) {
			logFailure('capture stop failed', error);
		}
	}

	/** The service asked to stop, or the heartbeat was lost: capture ends, the audio stays local. */
	async #interrupted(reason: 'interrupted' | 'connection_lost'): Promise<void> {
		const port = this.#port;
		const { state } = port;
		if (state.phase !== 'recording') return;
		const recording = state.recording;
		if (reason === 'interrupted' && recording) port.updated('interrupted', recording);
		state.phase = 'unhealthy';
		state.lastFailureReason = reason;
		port.stopHeartbeat();
		await this.#stopPageCapture();
		// The buffered tail becomes a segment too; the session is kept so a later stop declares the right count.
		await this.#uploadSession?.flushAndRelease();
		crumb(
			reason === 'interrupted' ? 'recording_v1_interrupted' : 'recording_v1_heartbeat_lost',
			{ recordingUuid: recording?.uuid },
			'warning'
		);
		port.emit({
			type: reason === 'interrupted' ? 'recording-interrupted' : 'heartbeat-lost',
			sessionUuid: state.sessionUuid,
			recording: state.recording
		});
	}

	async #dropUploadSession(): Promise<void> {
		await this.#uploadSession?.abort();
		this.#uploadSession = null;
	}

	liveCapture(beat: HeartbeatStatus): LiveCapture {
		const capture = this.#pageCapture;
		const runtimeStatus: HeartbeatStatus = beat === 'unhealthy' ? 'unhealthy' : capture.isRecording ? 'live' : beat;
		return {
			isRecording: capture.isRecording,
			duration: capture.duration,
			audioLevel: capture.audioLevel,
			deviceLabel: capture.deviceLabel,
			deviceDisconnected: capture.deviceDisconnected,
			hasReceivedSignal: capture.hasReceivedSignal,
			signalLost: capture.signalLost,
			runtimeStatus,
			wakeLockStatus: capture.wakeLockStatus,
			audioContextState: capture.audioContextState,
			audioSuspensionCount: capture.audioSuspensionCount,
			sampleDeficitMs: capture.sampleDeficitMs,
			lostSeconds: 0
		};
	}

	firstMount(): null {
		return null;
	}

	async permit(): Promise<boolean> {
		return true;
	}

	async beginCapture({ sessionUuid, recordingUuid, clientInstanceId }: CaptureContext): Promise<void> {
		const session = this.#newUploadSession({ sessionUuid, recordingUuid, ownerClientId: clientInstanceId });
		this.#uploadSession = session;
		await session.prepare();
		this.#pageCapture.setChunkHandler((chunk) => session.appendChunk(chunk));
		this.#pageCapture.setCaptureLostHandler((reason) => this.#port.captureLost(reason));
		const started = await this.#pageCapture.start(this.#microphones.captureDeviceId);
		this.#microphones.noteCaptureStart({
			deviceId: started.actualDeviceId || null,
			label: started.actualDeviceLabel,
			usedFallback: started.usedFallback
		});
	}

	async beginDelivery(): Promise<void> {
		this.#uploadSession?.startUploading();
	}

	classifyStartError(error: unknown): StartFailure {
		return classifyBrowserStartError(error);
	}

	async abortStart(): Promise<void> {
		await this.#stopPageCapture();
		await this.#dropUploadSession();
	}

	heartbeatLost(): void {
		void this.#interrupted('connection_lost');
	}

	serviceStopRequested(): void {
		void this.#interrupted('interrupted');
	}

	async closeCapture(
		{ sessionUuid, recordingUuid, clientInstanceId }: CaptureContext,
		requestStop: () => void
	): Promise<CaptureStopManifest> {
		await this.#stopPageCapture();
		const stoppedAt = this.#port.iso();
		const marker = markStopRequested(this.#storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, stoppedAt, stoppedAt);
		requestStop();
		await marker;
		const { segmentCount, captureClosedAt } = this.#uploadSession
			? await this.#uploadSession.stopAndFinalize()
			: { segmentCount: 0, captureClosedAt: stoppedAt };
		return { segment_count: segmentCount, capture_closed_at: captureClosedAt };
	}

	async stopDeclared({ sessionUuid, recordingUuid, clientInstanceId }: CaptureContext): Promise<void> {
		const session = this.#uploadSession;
		if (session) await session.markStopManifestDeclared();
		else await markStopManifestDeclared(this.#storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, this.#port.iso());
		session?.release();
		if (this.#uploadSession === session) this.#uploadSession = null;
	}

	stopFailed(): { phase: RecorderPhase; reason: Exclude<StopFailure, 'stop'> } {
		return { phase: this.#pageCapture.isRecording ? 'recording' : 'unhealthy', reason: 'network' };
	}

	async stopSettled(): Promise<void> {}

	async discard(): Promise<void> {
		await this.#stopPageCapture();
		await this.#dropUploadSession();
	}
}

export function createBrowserLegacyEngine(deps: BrowserEngineDeps, port: LegacyRecorderPort): LegacyCaptureEngine {
	return new BrowserLegacyEngine(deps, port);
}
