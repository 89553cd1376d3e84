// What the first page needs from the service, asked for at once and side by side: the
// session and the account API's configuration start with the version check instead of
// after it, one after the other. Each is read once; the pages take the answers from here.
import { allauthGet, type AllauthResponse } from './allauth';
import { authStore } from './store.svelte';

let started = false;
let config: Promise<AllauthResponse> | null = null;

/** Starts the reads of the first page (once per page load; later calls do nothing). */
export function startBootReads(): void {
	if (started) return;
	started = true;
	// Errors surface where the answers are used; here they must not be unhandled.
	authStore.checkSession().catch(() => undefined);
	config = allauthGet('/config');
	config.catch(() => undefined);
}

/** The configuration read at start-up, once: the first caller gets it, later ones ask anew. */
export function takeBootConfig(): Promise<AllauthResponse> | null {
	const early = config;
	config = null;
	return early;
}
