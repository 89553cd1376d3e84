// What the legacy path's session page derives from the service's copy of the session and the
// recording engine: the flags, the texts chosen by state, the merge of the engine's recordings.
// Only the service's state is authoritative; the engine's recordings are merged until the
// next load replaces them.
import type { components } from '$lib/api/schema';
import { m } from '$lib/i18n';
import {
	isActiveRecordingStatus,
	isProcessingRecordingStatus,
	isRecordingLeaseEnding,
	isStoppingRecordingStatus
} from '$lib/recording/legacy/status';
import { formatCaptureDuration } from '../sessions/capture-panel';

export type LegacySession = components['schemas']['LegacySession'];
/** A recording of the session, as the service lists it or as the engine last received it. */
export type LegacySessionRecording = components['schemas']['LegacySessionRecording'] & { lease_state?: string | null };

/** What the legacy session page depends on: invalidating it reloads the session. */
export const SESSION_DETAIL_DEPENDENCY = 'app:session-detail';

// ---- recordings ----

/** A capture holds the session. */
export const isActive = (r: { status?: string | null }) => isActiveRecordingStatus(r.status);
/** Worth polling: the capture runs or its audio is still being closed and processed. */
export const isInProgress = (r: { status?: string | null }) => isActiveRecordingStatus(r.status) || isStoppingRecordingStatus(r.status);
/** Counts as content of the session. */
export const isUsable = (r: { status?: string | null }) => isProcessingRecordingStatus(r.status);

const createdAt = (r: { created_at?: string | null }) => {
	const t = Date.parse(r.created_at ?? '');
	return Number.isFinite(t) ? t : 0;
};

/** The list with `recording` in place of the one with its UUID (or added), newest first. */
export function mergeRecording<R extends { uuid: string; created_at?: string | null }>(list: readonly R[], recording: R): R[] {
	const others = list.filter((r) => r.uuid !== recording.uuid);
	const previous = list.find((r) => r.uuid === recording.uuid);
	// The engine's objects may lack the session page's fields: keep what the service gave.
	const merged = previous ? ({ ...previous, ...recording } as R) : recording;
	return [merged, ...others].sort((a, b) => createdAt(b) - createdAt(a));
}

/** An engine recording in the session list's shape. */
export function fromEngineRecording(
	recording: { uuid: string; status: string; started_at?: string | null; lease_state?: string | null; [key: string]: unknown },
	clientInstanceId: string
): LegacySessionRecording {
	const r = recording as Record<string, unknown>;
	const text = (key: string) => (typeof r[key] === 'string' ? (r[key] as string) : null);
	return {
		...(recording as object),
		uuid: recording.uuid,
		status: recording.status,
		client_instance_id: text('client_instance_id') ?? clientInstanceId,
		created_at: text('created_at') ?? text('started_at') ?? new Date().toISOString(),
		started_at: text('started_at'),
		ended_at: text('ended_at'),
		lease_state: recording.lease_state ?? null
	} as LegacySessionRecording;
}

// ---- the session ----

const REPORT_WAITING = new Set(['waiting_for_transcripts', 'queued', 'running', 'retry_scheduled']);

export interface EngineView {
	clientInstanceId: string;
	actionPending: boolean;
	liveCapture: { isRecording: boolean };
}

export interface SessionFlags {
	validated: boolean;
	active: LegacySessionRecording | null;
	ownsActive: boolean;
	reportAwaited: boolean;
	notesChangedAfterValidation: boolean;
}

export function sessionFlags(session: LegacySession, clientInstanceId: string): SessionFlags {
	const validated = session.status === 'validated';
	const active = session.recordings.find(isActive) ?? null;
	const latest = session.post_processing?.latest_status ?? null;
	const notesAt = Date.parse(session.notes?.updated_at ?? '');
	const snapshotAt = Date.parse(session.post_processing?.latest_patient_context_snapshot_at ?? '');
	return {
		validated,
		active,
		ownsActive: active !== null && active.client_instance_id === clientInstanceId,
		reportAwaited: validated && !session.summary && (latest === null || REPORT_WAITING.has(latest)),
		notesChangedAfterValidation: validated && Number.isFinite(notesAt) && Number.isFinite(snapshotAt) && notesAt > snapshotAt
	};
}

export function sessionTitle(session: Pick<LegacySession, 'patient'>): string {
	const p = session.patient;
	return p ? m.legacy_session_title_with_patient({ name: `${p.first_name} ${p.last_name}` }) : m.legacy_session_title_without_patient();
}

/** Why the session cannot be added to the record now, or null when it can (or already is). */
export function addToRecordBlocker(session: LegacySession, term: string): string | null {
	if (session.status === 'validated') return null;
	if (!session.patient) return m.legacy_session_reason_no_patient({ term });
	if (session.recordings.some(isActive)) return m.legacy_session_reason_active();
	const hasNotes = (session.notes?.content ?? '').trim() !== '';
	if (!hasNotes && !session.recordings.some(isUsable)) return m.legacy_session_reason_no_content();
	return null;
}

export function validationErrorMessage(code: string | null | undefined, term: string): string {
	switch (code) {
		case 'session_validation_missing_patient':
			return m.legacy_session_validation_missing_patient({ term });
		case 'session_validation_missing_content':
			return m.legacy_session_validation_missing_content();
		case 'session_validation_active_recording':
			return m.legacy_session_reason_active();
		default:
			return m.legacy_session_validation_failed();
	}
}

/** The first `limit` characters of a long text, trimmed and followed by "…". */
export function excerpt(text: string, limit = 250): { short: string; long: boolean } {
	const clean = text.trim();
	if (clean.length <= limit) return { short: clean, long: false };
	return { short: `${clean.slice(0, limit).trimEnd()}…`, long: true };
}

// ---- the capture panel ----

export interface CapturePanelFlags {
	readOnly: boolean;
	canStart: boolean;
	liveHere: boolean;
	canStop: boolean;
	canCancel: boolean;
	ownedButtons: boolean;
	stopSpinner: boolean;
	foreignNotice: 'busy' | 'orphaned' | null;
	streamGone: boolean;
}

export function capturePanelFlags(session: LegacySession, engine: EngineView): CapturePanelFlags {
	const { validated, active, ownsActive } = sessionFlags(session, engine.clientInstanceId);
	const readOnly = validated;
	const liveHere = active?.status === 'recording' && ownsActive && engine.liveCapture.isRecording;
	const foreign = active !== null && !ownsActive;
	return {
		readOnly,
		canStart: !readOnly && active === null && !engine.actionPending,
		liveHere,
		canStop: liveHere && !engine.actionPending,
		canCancel: ownsActive && active !== null && !engine.actionPending,
		ownedButtons: !readOnly && ownsActive,
		stopSpinner: engine.actionPending || ['starting', 'stop_requested', 'stopping'].includes(active?.status ?? ''),
		foreignNotice: foreign ? (isRecordingLeaseEnding(active) ? 'orphaned' : 'busy') : null,
		streamGone: ownsActive && active?.status === 'recording' && !engine.liveCapture.isRecording
	};
}

export type Tone = 'primary' | 'success' | 'warning' | 'muted' | 'destructive';

const STATUS_TEXTS: Record<string, () => string> = {
	starting: m.legacy_capture_status_starting,
	recording: m.legacy_capture_status_active,
	stop_requested: m.legacy_capture_status_stopping,
	stopping: m.legacy_capture_status_stopping,
	recovery_pending: m.legacy_capture_status_recovery,
	processing: m.legacy_capture_status_processing,
	partial_finalizing: m.legacy_capture_status_partial_processing,
	done: m.legacy_capture_status_done,
	done_partial: m.legacy_capture_status_done_partial,
	cancelled: m.legacy_capture_status_cancelled,
	interrupted: m.legacy_capture_status_interrupted,
	error: m.legacy_capture_status_error
};

// What a capture becomes once it is known to have lost audio.
const PARTIAL_OF: Record<string, string> = { processing: 'partial_finalizing', done: 'done_partial' };

/**
 * The capture as its row shows it, given what this page saw it lose (seconds, or null): a
 * processed or added capture that lost audio reads as partial even before the service says so.
 */
export function withLocalLoss<R extends Pick<LegacySessionRecording, 'status' | 'audio_completeness'>>(
	r: R,
	lostSeconds: number | null
): R {
	if (lostSeconds === null || !Object.hasOwn(PARTIAL_OF, r.status)) return r;
	return { ...r, status: PARTIAL_OF[r.status], audio_completeness: r.audio_completeness === 'unusable' ? 'unusable' : 'partial' };
}

/** Whether the row still shows what this page saw the capture lose: until the service says partial. */
export function showsLocalLoss(r: Pick<LegacySessionRecording, 'status' | 'audio_completeness'>, lostSeconds: number | null): boolean {
	if (lostSeconds === null) return false;
	const servicePartial = r.status === 'done_partial' || r.status === 'partial_finalizing' || r.audio_completeness === 'partial';
	return !servicePartial;
}

export function recordingStatusText(status: string): string {
	return Object.hasOwn(STATUS_TEXTS, status) ? STATUS_TEXTS[status]() : status;
}

export function recordingTone(status: string): Tone {
	if (status === 'done') return 'success';
	if (status === 'done_partial') return 'warning';
	if (status === 'cancelled' || status === 'interrupted') return 'muted';
	if (status === 'error') return 'destructive';
	return 'primary';
}

/** Seconds between start and end, or null when either is unknown or under a second. */
export function recordingSeconds(r: Pick<LegacySessionRecording, 'started_at' | 'ended_at'>): number | null {
	const start = Date.parse(r.started_at ?? '');
	const end = Date.parse(r.ended_at ?? '');
	if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
	const seconds = Math.floor((end - start) / 1000);
	return seconds >= 1 ? seconds : null;
}

const msText = (ms: number) => formatCaptureDuration(Math.max(0, Math.floor(ms / 1000)));

/** The lines under a partial or unusable capture. */
export function recoveryLines(r: LegacySessionRecording): string[] {
	if (r.audio_completeness === 'unusable') return [m.legacy_capture_unusable()];
	const partial =
		r.audio_completeness === 'partial' ||
		r.audio_completeness === 'missing' ||
		r.status === 'done_partial' ||
		r.status === 'partial_finalizing';
	if (!partial) return [];
	const lines: string[] = [];
	const available = r.available_audio_duration_ms;
	const expected = r.expected_audio_duration_ms;
	if (typeof available === 'number') {
		lines.push(
			typeof expected === 'number'
				? m.legacy_capture_recovered_of({ available: msText(available), expected: msText(expected) })
				: m.legacy_capture_recovered({ available: msText(available) })
		);
	}
	if (typeof r.missing_audio_segment_count === 'number' && r.missing_audio_segment_count > 0)
		lines.push(m.legacy_capture_missing_segments({ count: r.missing_audio_segment_count }));
	return lines;
}

// ---- the live card ----

export interface LiveView {
	duration: number;
	audioLevel: number;
	deviceDisconnected: boolean;
	hasReceivedSignal: boolean;
	signalLost: boolean;
	wakeLockStatus: string;
	audioSuspensionCount: number;
	sampleDeficitMs: number;
}

/** "0 min 7 s" under a minute, "12 min" under an hour, "1 h 4 min" from then on. */
export function liveDurationText(totalSeconds: number): string {
	const s = Math.max(0, Math.floor(Number.isFinite(totalSeconds) ? totalSeconds : 0));
	if (s < 60) return m.legacy_capture_live_seconds({ seconds: s });
	if (s < 3600) return m.legacy_capture_live_minutes({ minutes: Math.floor(s / 60) });
	return m.legacy_capture_live_hours({ hours: Math.floor(s / 3600), minutes: Math.floor((s % 3600) / 60) });
}

export type LiveBadge = 'disconnected' | 'signal_lost' | 'live' | 'initializing';

export function liveBadge(live: LiveView): LiveBadge {
	if (live.deviceDisconnected) return 'disconnected';
	if (live.signalLost) return 'signal_lost';
	return live.hasReceivedSignal ? 'live' : 'initializing';
}

export const LEVEL_THRESHOLDS = Object.freeze([0.2, 0.4, 0.6, 0.8]);

/** The four level bars: lit or not, and their height in pixels. */
export function levelBars(level: number): { lit: boolean; height: number }[] {
	const scaled = Math.min(1, Math.max(0, (Number.isFinite(level) ? level : 0) * 5));
	return LEVEL_THRESHOLDS.map((t) => ({ lit: scaled >= t, height: 8 + 24 * t }));
}

export function liveWarnings(live: LiveView): string[] {
	const warnings: string[] = [];
	if (['unsupported', 'denied', 'lost'].includes(live.wakeLockStatus)) warnings.push(m.legacy_capture_wake_lock());
	if (live.signalLost || live.audioSuspensionCount > 0 || live.sampleDeficitMs > 5000) warnings.push(m.legacy_capture_interruption());
	return warnings;
}

// ---- polling ----

export const RECORDING_POLL_WAITS_MS: readonly number[] = Object.freeze([...Array(15).fill(2_000), ...Array(18).fill(5_000)]);
export const REPORT_POLL_WAITS_MS: readonly number[] = Object.freeze([...Array(8).fill(15_000), ...Array(13).fill(60_000)]);
export const FOREIGN_CAPTURE_REFRESH_MS = 10_000;

export interface PollOptions {
	waits: readonly number[];
	fetch(): Promise<{ data?: LegacySession | null } | null | undefined>;
	/** Gets every session fetched; returns whether the schedule goes on. */
	onSession(session: LegacySession): boolean;
	onTimeout?(): void;
}

export interface PollHandle {
	stop(): void;
}

/** After each wait, fetches the session and hands it over; a failed fetch is logged and the schedule goes on. */
export function pollSessionDetail(options: PollOptions): PollHandle {
	let stopped = false;
	let timer: ReturnType<typeof setTimeout> | null = null;
	const step = (index: number) => {
		if (stopped) return;
		if (index >= options.waits.length) {
			options.onTimeout?.();
			return;
		}
		timer = setTimeout(async () => {
			timer = null;
			try {
				const answer = await options.fetch();
				if (stopped) return;
				if (!answer?.data) throw new Error('Session detail refresh failed.');
				if (!options.onSession(answer.data)) return;
			} catch (error) {
				if (stopped) return;
				console.error('Session detail polling failed:', error);
			}
			step(index + 1);
		}, options.waits[index]);
	};
	step(0);
	return {
		stop() {
			stopped = true;
			if (timer !== null) clearTimeout(timer);
		}
	};
}
