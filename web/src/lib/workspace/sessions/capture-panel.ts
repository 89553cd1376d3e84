// The session capture panel's rules: what the page may do with the recorder right now (the
// flags), how a capture of the session is labelled, how long it lasted and what went wrong
// with it, the start-error texts, and the poller that waits for the service to confirm a
// cancelled capture.
import type { components } from '$lib/api/schema';
import { m } from '$lib/i18n';
import { CAPTURE_START_REFUSALS } from '$lib/recording/shared/capture';
import { AUDIO_V3_RECORDER_ERRORS, AUDIO_V3_START_ERRORS, type AudioV3RecorderStatus } from '$lib/recording/v3';
import type { SessionV3Detail } from './session-v3-controller.svelte';

export type SessionCapture = components['schemas']['SessionV3Recording'];

export interface CaptureFlags {
	recordingHere: boolean;
	busyElsewhere: boolean;
	startingHere: boolean;
	errorHere: boolean;
	captureLostHere: boolean;
	canStartHere: boolean;
}

const HERE_RECORDING: ReadonlySet<AudioV3RecorderStatus> = new Set(['recording', 'stopping', 'cancelling']);
const ELSEWHERE_IDLE: ReadonlySet<AudioV3RecorderStatus> = new Set(['idle', 'error', 'capture-lost']);

/** The page's flags from the recorder's session and status and the capture layer's owner. */
export function captureFlags(
	pageSession: string,
	recorder: { sessionUuid: string | null; status: AudioV3RecorderStatus },
	captureOwner: string | null
): CaptureFlags {
	const here = recorder.sessionUuid === pageSession;
	const elsewhere = recorder.sessionUuid !== null && !here;
	const recordingHere = here && HERE_RECORDING.has(recorder.status);
	const busyElsewhere = elsewhere && !ELSEWHERE_IDLE.has(recorder.status);
	const startingHere = here && recorder.status === 'starting';
	return {
		recordingHere,
		busyElsewhere,
		startingHere,
		errorHere: here && recorder.status === 'error',
		captureLostHere: here && recorder.status === 'capture-lost',
		canStartHere: !recordingHere && !busyElsewhere && !startingHere && captureOwner !== 'dictation'
	};
}

const DEVICE_UNAVAILABLE = new Set(['NotFoundError', 'NotReadableError', 'OverconstrainedError']);

export function startErrorMessage(errorName: string | null | undefined): string {
	if (errorName === AUDIO_V3_START_ERRORS.connectionUnavailable) return m.capture_error_connection();
	if (errorName === AUDIO_V3_START_ERRORS.alreadyActive) return m.capture_error_already_active();
	if (errorName === CAPTURE_START_REFUSALS.preferredMicrophoneUnavailable) return m.capture_preferred_missing();
	if (errorName && DEVICE_UNAVAILABLE.has(errorName)) return m.capture_error_device_unavailable();
	if (errorName === AUDIO_V3_RECORDER_ERRORS.storageUnavailable) return m.capture_error_storage();
	return m.capture_error_generic();
}

export function captureLostMessage(errorName: string | null | undefined): string {
	return errorName === 'RecordingInvalidated' ? m.capture_lost_invalidated() : m.capture_lost_interrupted();
}

export function recordingLabel(capture: Pick<SessionCapture, 'status' | 'audio_completeness'>): string {
	switch (capture.status) {
		case 'recording':
			return m.capture_status_recording();
		case 'stopping':
		case 'finalizing':
			return m.capture_status_preparing();
		case 'finalized':
			return capture.audio_completeness === 'partial' ? m.capture_status_partial() : m.capture_status_ready();
		case 'interrupted':
			return m.capture_status_interrupted();
		case 'failed':
			return m.capture_status_failed();
		case 'cancelled':
			return m.capture_status_cancelled();
		default:
			return m.capture_status_unknown({ status: capture.status });
	}
}

/**
 * The capture as its row shows it, given what this page saw it lose (seconds, or null): a
 * finalized capture that lost audio reads as partial even before the service says so.
 */
export function withLocalLoss<C extends Pick<SessionCapture, 'status' | 'audio_completeness'>>(capture: C, lostSeconds: number | null): C {
	if (lostSeconds === null || capture.status !== 'finalized' || capture.audio_completeness === 'partial') return capture;
	return { ...capture, audio_completeness: 'partial' };
}

/**
 * The seconds the capture's row says it lost, for good: what this page saw it lose, or else, for
 * a capture the service finalized as partial, the whole seconds its audio falls short of its
 * span (start to close); null when nothing is known to be missing.
 */
export function captureLossSeconds(
	capture: Pick<
		SessionCapture,
		'status' | 'audio_completeness' | 'available_audio_duration_ms' | 'started_at' | 'capture_closed_at' | 'ended_at'
	>,
	lostSeconds: number | null
): number | null {
	if (lostSeconds !== null) return lostSeconds;
	if (capture.status !== 'finalized' || capture.audio_completeness !== 'partial') return null;
	const start = parseTime(capture.started_at);
	const end = parseTime(capture.capture_closed_at) ?? parseTime(capture.ended_at);
	const available = capture.available_audio_duration_ms;
	if (start === null || end === null || typeof available !== 'number' || !Number.isFinite(available)) return null;
	const missing = Math.floor((end - start - available) / 1000);
	return missing >= 1 ? missing : null;
}

export type CaptureTone = 'primary' | 'success' | 'warning' | 'muted' | 'destructive';

export function captureTone(capture: Pick<SessionCapture, 'status' | 'audio_completeness'>): CaptureTone {
	switch (capture.status) {
		case 'recording':
		case 'stopping':
		case 'finalizing':
			return 'primary';
		case 'finalized':
			return capture.audio_completeness === 'partial' ? 'warning' : 'success';
		case 'failed':
			return 'destructive';
		default:
			return 'muted';
	}
}

const parseTime = (value: string | null | undefined): number | null => {
	if (!value) return null;
	const ms = Date.parse(value);
	return Number.isFinite(ms) ? ms : null;
};

/**
 * Whole seconds of the capture, or null when unknown or below one second. Until the service
 * knows the audio's length, a capture this page recorded shows the length the page measured
 * (`recordedMs`): the service's closing time is when the stop reached it, later than the end.
 */
export function captureDurationSeconds(
	capture: Pick<SessionCapture, 'available_audio_duration_ms' | 'started_at' | 'capture_closed_at' | 'ended_at'>,
	recordedMs: number | null = null
): number | null {
	let ms: number | null = null;
	if (typeof capture.available_audio_duration_ms === 'number' && Number.isFinite(capture.available_audio_duration_ms))
		ms = capture.available_audio_duration_ms;
	else if (recordedMs !== null && Number.isFinite(recordedMs)) ms = recordedMs;
	else {
		const start = parseTime(capture.started_at);
		const end = parseTime(capture.capture_closed_at) ?? parseTime(capture.ended_at);
		if (start !== null && end !== null) ms = end - start;
	}
	if (ms === null) return null;
	const seconds = Math.floor(ms / 1000);
	return seconds >= 1 ? seconds : null;
}

/** "{s} s", "{m} min {s} s" or "{h} h {m} min {s} s". */
export function formatCaptureDuration(totalSeconds: number): string {
	const hours = Math.floor(totalSeconds / 3600);
	const minutes = Math.floor((totalSeconds % 3600) / 60);
	const seconds = totalSeconds % 60;
	if (totalSeconds < 60) return m.capture_duration_seconds({ seconds });
	if (totalSeconds < 3600) return m.capture_duration_minutes({ minutes, seconds });
	return m.capture_duration_hours({ hours, minutes, seconds });
}

/** The live card's clock: minutes and seconds below an hour, hours from then on. */
export function formatLiveElapsed(ms: number): string {
	const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
	const hours = Math.floor(total / 3600);
	const minutes = Math.floor((total % 3600) / 60);
	const seconds = total % 60;
	return hours > 0 ? m.capture_duration_hours({ hours, minutes, seconds }) : m.capture_duration_minutes({ minutes, seconds });
}

export function recordingDiagnosticMessage(capture: Pick<SessionCapture, 'diagnostic_codes' | 'diagnostic_status'>): string | null {
	if ((capture.diagnostic_codes ?? []).includes('backend_audio_no_usable_signal')) return m.capture_diagnostic_no_signal();
	if (capture.diagnostic_status === 'error') return m.capture_diagnostic_error();
	if (capture.diagnostic_status === 'warning') return m.capture_diagnostic_warning();
	return null;
}

// ---------- waiting for the service to confirm a cancelled capture ----------

/** 20 waits of 1.5 s, then 6 of 5 s: 26 polls, about a minute. */
export const CONVERGENCE_INTERVALS_MS: readonly number[] = Object.freeze([...Array(20).fill(1_500), ...Array(6).fill(5_000)]);

const SETTLED = new Set(['finalized', 'interrupted', 'failed', 'cancelled']);

export interface ConvergenceOptions {
	sessionUuid: string;
	recordingUuid: string;
	target: 'cancelled';
	fetchSession(uuid: string): Promise<{ data?: SessionV3Detail | null }>;
	onSession?(session: SessionV3Detail): void;
	onTimeout?(): void;
	onError?(error: unknown): void;
	intervalsMs?: readonly number[];
}

export interface ConvergenceHandle {
	stop(): void;
}

export function awaitCaptureConvergence(options: ConvergenceOptions): ConvergenceHandle {
	const intervals = options.intervalsMs ?? CONVERGENCE_INTERVALS_MS;
	let stopped = false;
	let timer: ReturnType<typeof setTimeout> | null = null;
	let step = 0;

	const reached = (session: SessionV3Detail): boolean => {
		const capture = session.recordings.find((r) => r.uuid === options.recordingUuid);
		if (!capture) return true;
		if (options.target === 'cancelled' && capture.status === 'cancelled') return true;
		return SETTLED.has(capture.status);
	};

	async function poll() {
		timer = null;
		if (stopped) return;
		try {
			const answer = await options.fetchSession(options.sessionUuid);
			if (stopped) return;
			if (!answer.data) throw new Error('Session v3 detail refresh failed.');
			options.onSession?.(answer.data);
			if (reached(answer.data)) {
				stopped = true;
				return;
			}
		} catch (error) {
			if (stopped) return;
			console.error('[audio-v3] backend convergence polling failed:', error);
			options.onError?.(error);
		}
		next();
	}

	function next() {
		if (stopped) return;
		if (step >= intervals.length) {
			stopped = true;
			options.onTimeout?.();
			return;
		}
		timer = setTimeout(() => void poll(), intervals[step]);
		step += 1;
	}

	next();
	return {
		stop() {
			stopped = true;
			if (timer !== null) clearTimeout(timer);
			timer = null;
		}
	};
}
