// What the shell does with each event of the earlier recording path's recorder.
import { m } from '$lib/i18n';

export const SESSION_DETAIL_DEPENDENCY = 'app:session-detail';

export interface RecorderEventReaction {
	toast: { kind: 'error' | 'warning'; text: () => string } | null;
	/** Reload the earlier path's session page. */
	invalidateSessionDetail: boolean;
}

const NONE: RecorderEventReaction = { toast: null, invalidateSessionDetail: false };
const RELOAD: RecorderEventReaction = { toast: null, invalidateSessionDetail: true };

const TOASTS: Record<string, RecorderEventReaction['toast']> = {
	'recording-interrupted': { kind: 'error', text: m.recorder_v1_interrupted },
	'heartbeat-lost': { kind: 'error', text: m.recorder_v1_heartbeat_lost },
	'recording-capture-lost': { kind: 'warning', text: m.recorder_v1_capture_lost },
	'recording-capture-stop-failed': { kind: 'error', text: m.recorder_v1_capture_stop_failed }
};

const RELOADING_SOURCES = new Set(['stop', 'cancel', 'setup_cancel']);

export function recorderEventReaction(event: { type: string; source?: string }): RecorderEventReaction {
	if (Object.hasOwn(TOASTS, event.type)) return { toast: TOASTS[event.type], invalidateSessionDetail: true };
	if (event.type === 'recording-updated' && event.source !== undefined && RELOADING_SOURCES.has(event.source)) return RELOAD;
	return NONE;
}
