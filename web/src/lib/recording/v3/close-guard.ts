// What a running capture asks before the desktop window closes: the dialog once however often
// the close is asked for; "Quit" stops the recording (waited for at most 15 s) and closes.
import type { CloseRequestedEvent } from '$lib/desktop/bridge';
import { createCloseCoordinator, type CloseGuard } from '$lib/desktop/close-guard';

export const CLOSE_STOP_TIMEOUT_MS = 15_000;

export interface CloseGuardTexts {
	title: string;
	message: string;
	quitLabel: string;
	keepLabel: string;
}

export interface RecordingCloseGuardDeps {
	/** status "recording" or "starting". */
	isCapturing(): boolean;
	stop(): Promise<unknown>;
	texts(): CloseGuardTexts;
	ask?: (texts: CloseGuardTexts) => Promise<boolean>;
	destroyWindow?: () => Promise<void>;
}

/** The current path's part in the window's close guard. */
export function audioV3CloseGuard(deps: Pick<RecordingCloseGuardDeps, 'isCapturing' | 'stop' | 'texts'>): CloseGuard {
	return {
		isBusy: () => deps.isCapturing(),
		question: () => {
			const t = deps.texts();
			return { title: t.title, message: t.message, okLabel: t.quitLabel, cancelLabel: t.keepLabel };
		},
		timeoutMs: CLOSE_STOP_TIMEOUT_MS,
		shutdown: () => deps.stop(),
		settled(outcome) {
			if (outcome.kind === 'timeout') console.warn('[audio-v3] stop before closing did not finish in time; closing anyway.');
			else if (outcome.kind === 'failed') console.error('[audio-v3] stop before closing failed:', outcome.error);
		},
		closeFailed: (error) => console.error('[audio-v3] closing the window failed:', error)
	};
}

/** A close handler of this guard alone (the window's coordinator combines it with the others). */
export function createRecordingCloseHandler(deps: RecordingCloseGuardDeps, gone: () => boolean = () => false) {
	const ask = deps.ask;
	const coordinator = createCloseCoordinator({
		ask: ask ? (q) => ask({ title: q.title, message: q.message, quitLabel: q.okLabel, keepLabel: q.cancelLabel }) : undefined,
		destroyWindow: deps.destroyWindow
	});
	coordinator.add(audioV3CloseGuard({ ...deps, isCapturing: () => !gone() && deps.isCapturing() }));
	return (event: CloseRequestedEvent): Promise<void> => coordinator.handle(event);
}
