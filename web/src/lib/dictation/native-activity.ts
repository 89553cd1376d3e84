// Tells the native side whether a dictation runs, so a quit request becomes a close request
// of the window the page can answer. Calls reach the native side in call order.
import { invoke } from '$lib/desktop/host';

let chain: Promise<void> = Promise.resolve();

export function setNativeDictationActive(
	active: boolean,
	call: (active: boolean) => Promise<unknown> = (a) => invoke('dictation_set_active', { active: a })
): Promise<void> {
	const next = chain.then(() => call(active)).then(() => undefined);
	// A failed call does not break the chain for the next one.
	chain = next.catch(() => undefined);
	return next;
}
