// What the keyring waits for, as the host tells it: the desktop's unlock prompt is up while a
// keyring call waits on it. The account pages say so; the start page goes to them at once
// rather than holding a blank window behind the prompt.
import { listen, type HostEventName } from '$lib/desktop/host';
import { isDesktopShell } from '$lib/env';

export const UNLOCK_WAIT_EVENT = 'session-store:unlock-wait' satisfies HostEventName;

class KeyringWait {
	/** The desktop's unlock prompt is up for one of our keyring calls. */
	unlockPrompt = $state(false);
}

export const keyringWait = new KeyringWait();

let listening: Promise<void> | null = null;
const promptWaiters = new Set<() => void>();

/** Starts following the host's unlock-prompt events (desktop, once); resolves once it listens. */
export function followKeyringWait(): Promise<void> {
	if (!isDesktopShell()) return Promise.resolve();
	listening ??= listen(UNLOCK_WAIT_EVENT, (event) => {
		keyringWait.unlockPrompt = event.payload.waiting;
		if (!keyringWait.unlockPrompt) return;
		for (const wake of [...promptWaiters]) wake();
		promptWaiters.clear();
	}).then(
		() => undefined,
		(error) => {
			listening = null;
			console.warn('Cannot follow the keyring:', error);
		}
	);
	return listening;
}

/** Resolves when the desktop's unlock prompt is (or comes) up; never when it does not. */
export function whenUnlockPromptShows(): Promise<void> {
	if (keyringWait.unlockPrompt) return Promise.resolve();
	return new Promise((resolve) => promptWaiters.add(resolve));
}

/** Forgets everything (tests only). */
export function resetKeyringWaitForTests(): void {
	keyringWait.unlockPrompt = false;
	listening = null;
	promptWaiters.clear();
}
