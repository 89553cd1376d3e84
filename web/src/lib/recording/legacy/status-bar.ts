// The legacy path's shell bar and the failure texts of its engine's operations. The session
// page and the bar show the same text for the same failure of the one engine.
import { m } from '$lib/i18n';
import { formatElapsedClockWithHours, lostAudioText } from '$lib/recording/shared/capture';
import { withoutTrailingSlashes } from '$lib/recording/shared/pathname';
import type { RecorderPhase } from './engine';

export type RecorderAction = 'start' | 'stop' | 'cancel';

const FAILURE_TEXTS: Record<string, () => string> = {
	already_active: m.recorder_legacy_fail_already_active,
	microphone: m.recorder_legacy_fail_microphone,
	stop: m.recorder_legacy_fail_stop,
	cancel: m.recorder_legacy_fail_cancel,
	network: m.recorder_legacy_fail_network,
	storage: m.recorder_legacy_fail_storage,
	power: m.recorder_legacy_fail_power
};

// A reason without a text of its own falls back to the action that failed, never to another one
// (a stop that failed is not a start that failed).
const FALLBACKS: Record<RecorderAction, () => string> = {
	start: m.recorder_legacy_fail_start,
	stop: m.recorder_legacy_fail_stop,
	cancel: m.recorder_legacy_fail_cancel
};

/** The error toast for an engine operation that resolved with `ok` false. */
export function recorderFailureText(action: RecorderAction, reason: string | null | undefined): string {
	return reason && Object.hasOwn(FAILURE_TEXTS, reason) ? FAILURE_TEXTS[reason]() : FALLBACKS[action]();
}

export const PHASE_LABELS: Readonly<Record<Exclude<RecorderPhase, 'idle'>, () => string>> = Object.freeze({
	starting: m.recorder_legacy_bar_starting,
	recording: m.recorder_legacy_bar_recording,
	stopping: m.recorder_legacy_bar_stopping,
	canceling: m.recorder_legacy_bar_canceling,
	unhealthy: m.recorder_legacy_bar_unhealthy
});

export interface BarInput {
	phase: RecorderPhase;
	sessionUuid: string | null;
	hasRecording: boolean;
	pathname: string;
	pendingRedirect: boolean;
	duration: number;
	deviceLabel: string;
	/** Seconds of audio the capture lost; 0 when none. */
	lostSeconds?: number;
}

export type BarIcon = 'spinner' | 'warning' | 'recording';

export type BarState =
	| { visible: false }
	| { visible: true; icon: BarIcon; warning: boolean; title: string; detail: string; sessionHref: string };

export function sessionPageHref(sessionUuid: string | null): string {
	return sessionUuid ? `/sessions/${sessionUuid}` : '/sessions';
}

export function recordingBarState(input: BarInput): BarState {
	const { phase } = input;
	if (phase === 'idle' || !input.hasRecording) return { visible: false };
	const sessionHref = sessionPageHref(input.sessionUuid);
	// The session's own page shows the capture itself, unless an update waits for the capture to end.
	const ownPage = input.sessionUuid !== null && withoutTrailingSlashes(input.pathname) === sessionHref;
	if (ownPage && !input.pendingRedirect) return { visible: false };
	const warning = phase === 'unhealthy' || input.pendingRedirect;
	const icon: BarIcon =
		phase === 'starting' || phase === 'stopping' || phase === 'canceling' ? 'spinner' : warning ? 'warning' : 'recording';
	const title = input.pendingRedirect ? `${PHASE_LABELS[phase]()} · ${m.recorder_legacy_bar_update_required()}` : PHASE_LABELS[phase]();
	const parts: string[] = [];
	if (input.duration > 0) parts.push(formatElapsedClockWithHours(input.duration * 1000));
	parts.push(input.deviceLabel.trim() || m.recorder_legacy_bar_unknown_microphone());
	if (input.lostSeconds && input.lostSeconds > 0) parts.push(lostAudioText(input.lostSeconds));
	return { visible: true, icon, warning, title, detail: parts.join(' · '), sessionHref };
}
