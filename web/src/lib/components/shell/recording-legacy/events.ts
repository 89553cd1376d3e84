// What the shell does with each event of the legacy recording path's recorder.
import { m } from '$lib/i18n';

/** The legacy path's recorder, as far as the shell's toasts use it. */
export interface LegacyRecorderEvents {
	readonly phase?: string;
	mount(): () => void;
	subscribe(listener: (event: { type: string; source?: string; sessionUuid?: string | null }) => void): () => void;
}

export { SESSION_DETAIL_DEPENDENCY } from '$lib/workspace/legacy-session/model';

export interface RecorderEventReaction {
	toast: { kind: 'error' | 'warning'; text: () => string } | null;
	/** Reload the legacy path's session page. */
	invalidateSessionDetail: boolean;
}

const NONE: RecorderEventReaction = { toast: null, invalidateSessionDetail: false };
const RELOAD: RecorderEventReaction = { toast: null, invalidateSessionDetail: true };

const TOASTS: Record<string, RecorderEventReaction['toast']> = {
	'recording-interrupted': { kind: 'error', text: m.recorder_legacy_interrupted },
	'heartbeat-lost': { kind: 'error', text: m.recorder_legacy_heartbeat_lost },
	'recording-capture-lost': { kind: 'warning', text: m.recorder_legacy_capture_lost },
	'recording-capture-stop-failed': { kind: 'error', text: m.recorder_legacy_capture_stop_failed },
	'orphaned-capture-stopped': { kind: 'warning', text: m.recorder_legacy_orphan_stopped }
};

// In the desktop window the native capture goes on recording locally when the service stops
// answering the heartbeat: saying it stopped would then be untrue.
const DESKTOP_TOASTS: Record<string, RecorderEventReaction['toast']> = {
	...TOASTS,
	'heartbeat-lost': { kind: 'error', text: m.recorder_legacy_heartbeat_lost_desktop }
};

const RELOADING_SOURCES = new Set(['stop', 'cancel', 'setup_cancel']);

/** `captureContinues`: the local capture still records after the event (the desktop's native capture). */
export function recorderEventReaction(event: { type: string; source?: string }, captureContinues = false): RecorderEventReaction {
	const toasts = captureContinues ? DESKTOP_TOASTS : TOASTS;
	if (Object.hasOwn(toasts, event.type)) return { toast: toasts[event.type], invalidateSessionDetail: true };
	if (event.type === 'recording-updated' && event.source !== undefined && RELOADING_SOURCES.has(event.source)) return RELOAD;
	return NONE;
}
