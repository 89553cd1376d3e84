// What the earlier path tells the service when the page or the window goes while a recording
// is open: which action ends each phase, and the keep-alive request that carries the last word.
import { readCsrfToken } from '$lib/auth/snapshot';
import { getSessionToken } from '$lib/auth/session-token';
import { DESKTOP_APP_VERSION, getApiBaseUrl, isDesktopShell } from '$lib/env';
import type { RecorderPhase } from './engine.svelte';

export type ShutdownAction = 'cancel' | 'stop';

/** How a close ends the recording in each phase; none while idle or interrupted. */
export function shutdownActionForPhase(phase: RecorderPhase): ShutdownAction | null {
	if (phase === 'starting' || phase === 'canceling') return 'cancel';
	if (phase === 'recording' || phase === 'stopping') return 'stop';
	return null;
}

/** The phases whose recording a page that goes away must cancel at the service. */
export function beaconActionForPhase(phase: RecorderPhase): 'cancel' | null {
	return phase === 'starting' || phase === 'canceling' ? 'cancel' : null;
}

export interface UnloadBeacon {
	recordingUuid: string;
	clientInstanceId: string;
	action: string;
}

export interface UnloadBeaconHost {
	fetch?: typeof fetch;
	desktop: boolean;
	/** The API origin on the desktop. */
	apiBaseUrl: string;
	/** The page's origin in the browser. */
	pageOrigin: string | undefined;
	sessionToken: string | null;
	csrfToken: string;
	desktopVersion: string;
}

function currentHost(): UnloadBeaconHost {
	return {
		fetch: typeof globalThis.fetch === 'function' ? globalThis.fetch.bind(globalThis) : undefined,
		desktop: isDesktopShell(),
		apiBaseUrl: getApiBaseUrl(),
		pageOrigin: globalThis.location?.origin,
		sessionToken: getSessionToken(),
		csrfToken: readCsrfToken(),
		desktopVersion: DESKTOP_APP_VERSION
	};
}

const LOOPBACK_ORIGIN = 'http://127.0.0.1';

/**
 * Sends `POST /api/recordings/{uuid}/{action}/` with {client_instance_id} as a keep-alive request
 * that outlives the page. Never waits, never throws; without fetch it does nothing.
 */
export function sendRecordingUnloadBeacon(beacon: UnloadBeacon, host: UnloadBeaconHost = currentHost()): void {
	try {
		if (!host.fetch) return;
		const origin = host.desktop ? host.apiBaseUrl : host.pageOrigin && host.pageOrigin !== 'null' ? host.pageOrigin : LOOPBACK_ORIGIN;
		const url = new URL(`/api/recordings/${encodeURIComponent(beacon.recordingUuid)}/${encodeURIComponent(beacon.action)}/`, origin);
		const headers: Record<string, string> = { Accept: 'application/json', 'Content-Type': 'application/json' };
		if (host.desktop) {
			// Every desktop request names its version; the token only when signed in.
			headers['X-Desktop-Version'] = host.desktopVersion;
			if (host.sessionToken) headers['X-Session-Token'] = host.sessionToken;
		} else {
			headers['X-CSRFToken'] = host.csrfToken;
		}
		host
			.fetch(url.toString(), {
				method: 'POST',
				keepalive: true,
				headers,
				body: JSON.stringify({ client_instance_id: beacon.clientInstanceId }),
				credentials: host.desktop ? 'omit' : 'include',
				redirect: 'error'
			})
			.catch((error: unknown) => console.error('Best-effort recording shutdown failed:', error));
	} catch (error) {
		console.error('Best-effort recording shutdown failed:', error);
	}
}
