// What a running dictation asks before the page or the window goes away. The guard asks once
// however often the close is requested while it asks; confirming cancels the dictation,
// flushes the notes (at most 10 s), clears the native flag and closes the window.
import type { CloseRequestedEvent } from '$lib/desktop/bridge';
import { createCloseCoordinator, type CloseGuard } from '$lib/desktop/close-guard';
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

/** Dictation's part in the window's close guard. */
export function dictationCloseGuard(
	deps: Pick<CloseGuardDeps, 'isActive' | 'cancel' | 'flushNotes' | 'texts' | 'setNativeActive'>
): CloseGuard {
	const setNative = deps.setNativeActive ?? ((a: boolean) => setNativeDictationActive(a));
	return {
		isBusy: () => deps.isActive(),
		question: () => {
			const d = deps.texts();
			return { title: d.title, message: d.message, okLabel: d.confirmLabel, cancelLabel: d.cancelLabel };
		},
		timeoutMs: CLOSE_FLUSH_TIMEOUT_MS,
		shutdown: () => {
			deps.cancel();
			return deps.flushNotes();
		},
		settled(outcome) {
			if (outcome.kind === 'timeout') console.warn('[dictation] notes close flush timed out');
			else if (outcome.kind === 'failed') console.error('[dictation] notes close flush failed', outcome.error);
		},
		beforeDestroy: () => setNative(false),
		closeFailed: (error) => console.error('[dictation] native close failed', error)
	};
}

/** The window close handler of this guard alone; `gone()` reports whether the guard was removed. */
export function createDictationCloseHandler(deps: CloseGuardDeps, gone: () => boolean) {
	const ask = deps.ask;
	const coordinator = createCloseCoordinator({
		ask: ask ? (q) => ask({ title: q.title, message: q.message, confirmLabel: q.okLabel, cancelLabel: q.cancelLabel }) : undefined,
		destroyWindow: deps.destroyWindow
	});
	coordinator.add(dictationCloseGuard({ ...deps, isActive: () => !gone() && deps.isActive() }));
	return (event: CloseRequestedEvent): Promise<void> => coordinator.handle(event);
}
