// What a running capture asks before the desktop window closes: the dialog once however often
// the close is asked for; "Quit" stops the recording (waited for at most 15 s) and closes.
import { desktopBridge, type CloseRequestedEvent } from '$lib/desktop/bridge';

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

/** Resolves when `work` settles or after `ms`, whichever comes first; never rejects. */
export function settleWithin(work: Promise<unknown>, ms: number): Promise<void> {
	return new Promise<void>((resolve) => {
		const timer = setTimeout(() => {
			console.warn('[audio-v3] stop before closing did not finish in time; closing anyway.');
			resolve();
		}, ms);
		work.then(
			() => {
				clearTimeout(timer);
				resolve();
			},
			(error) => {
				clearTimeout(timer);
				console.error('[audio-v3] stop before closing failed:', error);
				resolve();
			}
		);
	});
}

export function createRecordingCloseHandler(deps: RecordingCloseGuardDeps, gone: () => boolean = () => false) {
	const ask =
		deps.ask ?? ((t: CloseGuardTexts) => desktopBridge.askDialog(t.message, { title: t.title, kind: 'warning', okLabel: t.quitLabel, cancelLabel: t.keepLabel }));
	const destroyWindow = deps.destroyWindow ?? (() => desktopBridge.destroyWindow());
	let asking = false;
	return async (event: CloseRequestedEvent): Promise<void> => {
		if (gone() || (!deps.isCapturing() && !asking)) return;
		event.preventDefault();
		if (asking) return;
		asking = true;
		try {
			if (!(await ask(deps.texts()))) return;
			await settleWithin(Promise.resolve().then(() => deps.stop()), CLOSE_STOP_TIMEOUT_MS);
			try {
				await destroyWindow();
			} catch (error) {
				// The guard stays armed: the next close asks again.
				console.error('[audio-v3] closing the window failed:', error);
			}
		} finally {
			asking = false;
		}
	};
}
