// What a running dictation asks before the page or the window goes away. The guard asks once
// however often the close is requested while it asks; confirming cancels the dictation,
// flushes the notes (at most 10 s), clears the native flag and closes the window.
import { desktopBridge, type CloseRequestedEvent } from '$lib/desktop/bridge';
import type { UnsavedChangesDescriptor } from '$lib/desktop/unsaved-changes';
import { setNativeDictationActive } from './native-activity';

export const CLOSE_FLUSH_TIMEOUT_MS = 10_000;

export interface CloseGuardDeps {
	isActive(): boolean;
	cancel(): void;
	flushNotes(): Promise<unknown>;
	texts(): UnsavedChangesDescriptor;
	ask?: (descriptor: UnsavedChangesDescriptor) => Promise<boolean>;
	setNativeActive?: (active: boolean) => Promise<void>;
	destroyWindow?: () => Promise<void>;
}

export function flushWithin<T>(work: Promise<T>, ms: number): Promise<void> {
	return new Promise<void>((resolve) => {
		const timer = setTimeout(() => {
			console.warn('[dictation] notes close flush timed out');
			resolve();
		}, ms);
		work.then(
			() => {
				clearTimeout(timer);
				resolve();
			},
			(error) => {
				clearTimeout(timer);
				console.error('[dictation] notes close flush failed', error);
				resolve();
			}
		);
	});
}

/** The window close handler of the guard; `gone()` reports whether the guard was removed. */
export function createDictationCloseHandler(deps: CloseGuardDeps, gone: () => boolean) {
	const ask = deps.ask ?? ((d) => desktopBridge.askDialog(d.message, { title: d.title, okLabel: d.confirmLabel, cancelLabel: d.cancelLabel, kind: 'warning' }));
	const setNative = deps.setNativeActive ?? ((a: boolean) => setNativeDictationActive(a));
	const destroyWindow = deps.destroyWindow ?? (() => desktopBridge.destroyWindow());
	let closing = false;
	return async (event: CloseRequestedEvent): Promise<void> => {
		if (gone() || (!deps.isActive() && !closing)) return;
		event.preventDefault();
		if (closing) return;
		closing = true;
		try {
			const confirmed = await ask(deps.texts());
			if (!confirmed) return;
			deps.cancel();
			await flushWithin(Promise.resolve().then(() => deps.flushNotes()), CLOSE_FLUSH_TIMEOUT_MS);
			await setNative(false);
			await destroyWindow();
		} catch (error) {
			console.error('[dictation] native close failed', error);
		} finally {
			closing = false;
		}
	};
}
