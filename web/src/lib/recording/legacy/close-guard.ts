// What keeps a legacy capture from being dropped silently when the page or the window
// goes: navigations that would unload the page are held, the browser asks before leaving, a
// page that goes anyway cancels a half-started recording at the service, and in the desktop
// window "Quit" ends the recording (at most 4 s) before the window goes.
import type { CloseGuard, CloseQuestion } from '$lib/desktop/close-guard';
import type { RecorderPhase, RecorderResult } from './engine';
import { beaconActionForPhase, sendRecordingUnloadBeacon, shutdownActionForPhase, type UnloadBeacon } from './unload';

export const CLOSE_SHUTDOWN_TIMEOUT_MS = 4_000;

/** The engine as the guard sees it. */
export interface GuardedRecorder {
	readonly phase: RecorderPhase;
	readonly hasActiveCapture: boolean;
	readonly recording: { uuid: string } | null;
	readonly clientInstanceId: string;
	stop(): Promise<RecorderResult<string>>;
	cancel(): Promise<RecorderResult<string>>;
}

export interface RecordingCloseGuardDeps {
	recorder: GuardedRecorder;
	question(): CloseQuestion;
	/** A confirmed desktop close is under way. */
	closing(): boolean;
	beacon?: (beacon: UnloadBeacon) => void;
}

export function createRecordingCloseGuard(deps: RecordingCloseGuardDeps) {
	const { recorder } = deps;
	const beacon = deps.beacon ?? ((b: UnloadBeacon) => sendRecordingUnloadBeacon(b));

	/** The beacon for the phase the engine is in now, when it has one and a recording exists. */
	function sendBeaconForPhase(): void {
		const action = beaconActionForPhase(recorder.phase);
		const recording = recorder.recording;
		if (!action || !recording) return;
		beacon({ recordingUuid: recording.uuid, clientInstanceId: recorder.clientInstanceId, action });
	}

	const windowGuard: CloseGuard<RecorderResult<string> | null> = {
		isBusy: () => recorder.hasActiveCapture,
		question: deps.question,
		timeoutMs: CLOSE_SHUTDOWN_TIMEOUT_MS,
		shutdown() {
			const action = shutdownActionForPhase(recorder.phase);
			if (action === 'cancel') return recorder.cancel();
			if (action === 'stop') return recorder.stop();
			return null;
		},
		settled(outcome) {
			if (outcome.kind === 'timeout')
				console.warn('[recording] The recording shutdown before the window close did not complete:', 'timeout');
			else if (outcome.kind === 'failed')
				console.warn('[recording] The recording shutdown before the window close did not complete:', outcome.error);
			else if (outcome.value && !outcome.value.ok)
				console.warn('[recording] The recording shutdown before the window close did not complete:', outcome.value);
		},
		beforeDestroy: sendBeaconForPhase,
		closeFailed: (error) => console.error('[recording] The window could not be closed after the recording shutdown:', error)
	};

	return {
		windowGuard,
		/** A router navigation that would unload the page while capturing is held. */
		holdsNavigation: (willUnload: boolean) => willUnload && recorder.hasActiveCapture,
		/** The browser asks before the page goes while capturing. */
		asksBeforeUnload: () => recorder.hasActiveCapture,
		/** The page is going: a half-started recording is cancelled at the service. */
		pageHidden(persisted: boolean): void {
			if (persisted || deps.closing()) return;
			sendBeaconForPhase();
		}
	};
}
