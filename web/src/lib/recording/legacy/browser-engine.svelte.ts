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
	type LegacyCaptureEngine,
	type LegacyRecorderPort,
	type LiveCapture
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

export function createBrowserLegacyEngine(deps: BrowserEngineDeps, port: LegacyRecorderPort): LegacyCaptureEngine {
	const { storage, microphones } = deps;
	const { state } = port;
	const pageCapture = deps.browserCapture ?? createBrowserPcmCapture();
	const newUploadSession: UploadSessionFactory =
		deps.createUploadSession ?? ((options) => new RecordingUploadSession({ ...options, storage }));
	let uploadSession: RecordingUploadSession | null = null;

	async function stopPageCapture(): Promise<void> {
		pageCapture.setChunkHandler(null);
		pageCapture.setCaptureLostHandler(null);
		try {
			await pageCapture.stop();
		} catch (error) {
			logFailure('capture stop failed', error);
		}
	}

	/** The service asked to stop, or the heartbeat was lost: capture ends, the audio stays local. */
	async function interrupted(reason: 'interrupted' | 'connection_lost'): Promise<void> {
		if (state.phase !== 'recording') return;
		const recording = state.recording;
		if (reason === 'interrupted' && recording) port.updated('interrupted', recording);
		state.phase = 'unhealthy';
		state.lastFailureReason = reason;
		port.stopHeartbeat();
		await stopPageCapture();
		// The buffered tail becomes a segment too; the session is kept so a later stop declares the right count.
		await uploadSession?.flushAndRelease();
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

	async function dropUploadSession(): Promise<void> {
		await uploadSession?.abort();
		uploadSession = null;
	}

	function liveCapture(beat: HeartbeatStatus): LiveCapture {
		const capture = pageCapture;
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

	return {
		get capturing() {
			return pageCapture.isRecording;
		},
		liveCapture,
		firstMount: () => null,
		async permit() {
			return true;
		},
		async beginCapture({ sessionUuid, recordingUuid, clientInstanceId }) {
			const session = newUploadSession({ sessionUuid, recordingUuid, ownerClientId: clientInstanceId });
			uploadSession = session;
			await session.prepare();
			pageCapture.setChunkHandler((chunk) => session.appendChunk(chunk));
			pageCapture.setCaptureLostHandler((reason) => port.captureLost(reason));
			const started = await pageCapture.start(microphones.captureDeviceId);
			microphones.noteCaptureStart({
				deviceId: started.actualDeviceId || null,
				label: started.actualDeviceLabel,
				usedFallback: started.usedFallback
			});
		},
		async beginDelivery() {
			uploadSession?.startUploading();
		},
		classifyStartError: classifyBrowserStartError,
		async abortStart() {
			await stopPageCapture();
			await dropUploadSession();
		},
		heartbeatLost: () => void interrupted('connection_lost'),
		serviceStopRequested: () => void interrupted('interrupted'),
		async closeCapture({ sessionUuid, recordingUuid, clientInstanceId }, requestStop) {
			await stopPageCapture();
			const stoppedAt = port.iso();
			const marker = markStopRequested(storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, stoppedAt, stoppedAt);
			requestStop();
			await marker;
			const { segmentCount, captureClosedAt } = uploadSession
				? await uploadSession.stopAndFinalize()
				: { segmentCount: 0, captureClosedAt: stoppedAt };
			return { segment_count: segmentCount, capture_closed_at: captureClosedAt };
		},
		async stopDeclared({ sessionUuid, recordingUuid, clientInstanceId }) {
			const session = uploadSession;
			if (session) await session.markStopManifestDeclared();
			else await markStopManifestDeclared(storage, { sessionUuid, recordingUuid, ownerClientId: clientInstanceId }, port.iso());
			session?.release();
			if (uploadSession === session) uploadSession = null;
		},
		stopFailed: () => ({ phase: pageCapture.isRecording ? 'recording' : 'unhealthy', reason: 'network' }),
		async stopSettled() {},
		async discard() {
			await stopPageCapture();
			await dropUploadSession();
		}
	};
}
