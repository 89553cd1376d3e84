// What keeps an editor's unsaved text from being lost when the user leaves: the browser's
// leave-page prompt, the in-app navigation confirmation, and in the desktop window a close
// guard that first tries to save and asks only when that fails.
import { isDesktopHost } from '$lib/env';
import { desktopBridge, type CloseRequestedEvent } from '$lib/desktop/bridge';
import { beforeNavigate } from '$app/navigation';
import { guardUnsavedLeave } from '$lib/desktop/leave-guard';
import {
	confirmUnsavedNavigation,
	isConfirmedNavigation,
	navigateAgain,
	type UnsavedChangesDescriptor
} from '$lib/desktop/unsaved-changes';
import { m } from '$lib/i18n';

export const CLOSE_FLUSH_TIMEOUT_MS = 10_000;

export function unsavedChangesDescriptor(): UnsavedChangesDescriptor {
	return {
		title: m.editor_unsaved_title(),
		message: m.editor_unsaved_message(),
		confirmLabel: m.editor_unsaved_leave(),
		cancelLabel: m.editor_unsaved_keep_editing()
	};
}

// Several editors may fail to save on one close request: the user is asked once.
const closeAnswers = new WeakMap<CloseRequestedEvent, Promise<boolean>>();

function askToLeaveOnce(event: CloseRequestedEvent): Promise<boolean> {
	let answer = closeAnswers.get(event);
	if (!answer) {
		const d = unsavedChangesDescriptor();
		answer = desktopBridge
			.askDialog(d.message, { title: d.title, okLabel: d.confirmLabel, cancelLabel: d.cancelLabel, kind: 'warning' })
			.catch((error: unknown) => {
				console.error('Unsaved changes question failed:', error);
				return false;
			});
		closeAnswers.set(event, answer);
	}
	return answer;
}

function withTimeout(work: Promise<boolean>, ms: number): Promise<boolean> {
	return new Promise((resolve) => {
		const timer = setTimeout(() => resolve(false), ms);
		work
			.then(
				(ok) => resolve(ok),
				() => resolve(false)
			)
			.finally(() => clearTimeout(timer));
	});
}

export interface UnsavedGuardTarget {
	hasUnsavedChanges(): boolean;
	/** Saves everything now; true when nothing is left unsaved. */
	flush(): Promise<boolean>;
}

/**
 * In the desktop window an in-app navigation away from unsaved text first saves it, then goes
 * on; only when the save fails is the user asked (the shared confirmation). A click a moment
 * after the last key, while the save waits for its delay, is then never lost.
 */
function saveBeforeLeaving(target: UnsavedGuardTarget): void {
	let saving = false;
	beforeNavigate((navigation) => {
		if (navigation.willUnload || !target.hasUnsavedChanges()) return;
		if (saving) {
			navigation.cancel();
			return;
		}
		// The navigation a confirmed question starts itself goes through.
		if (isConfirmedNavigation(navigation)) return;
		navigation.cancel();
		saving = true;
		void withTimeout(target.flush(), CLOSE_FLUSH_TIMEOUT_MS).then(async (saved) => {
			saving = false;
			try {
				if (saved && !target.hasUnsavedChanges()) await navigateAgain(navigation);
				else confirmUnsavedNavigation(navigation, unsavedChangesDescriptor());
			} catch (error) {
				console.error('Navigation after saving failed:', error);
			}
		});
	});
}

/** Installs the guards for a component's lifetime; call during its initialisation. */
export function installUnsavedChangesGuards(target: UnsavedGuardTarget): () => void {
	const desktop = isDesktopHost();
	if (desktop) saveBeforeLeaving(target);
	const removeLeaveGuard = guardUnsavedLeave(() => target.hasUnsavedChanges(), unsavedChangesDescriptor, { navigation: !desktop });

	let stopCloseGuard: (() => void) | null = null;
	let stopped = false;
	if (isDesktopHost()) {
		desktopBridge
			.onWindowCloseRequested(async (event) => {
				if (!target.hasUnsavedChanges()) return;
				if (await withTimeout(target.flush(), CLOSE_FLUSH_TIMEOUT_MS)) return;
				if (!(await askToLeaveOnce(event))) event.preventDefault();
			})
			.then(
				(stop) => {
					if (stopped) stop();
					else stopCloseGuard = stop;
				},
				(error: unknown) => console.error('Unsaved changes close guard failed:', error)
			);
	}

	return () => {
		stopped = true;
		removeLeaveGuard();
		stopCloseGuard?.();
	};
}
