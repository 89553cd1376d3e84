// What the legacy path tells the service when the page or the window goes while a recording
// is open: which action ends each phase, and the keep-alive request that carries the last word.
import { createFinalURL, createQuerySerializer, defaultPathSerializer } from 'openapi-fetch';
import { credentialHeaders, type paths } from '$lib/api/client';
import { readCsrfToken } from '$lib/credentials/snapshot';
import { getSessionToken } from '$lib/credentials/session-token';
import { DESKTOP_APP_VERSION, getApiBaseUrl, isDesktopShell } from '$lib/env';
import type { RecorderPhase } from './engine';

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

// The resources a beacon may end a recording with, as the API description names them.
const BEACON_PATHS = { cancel: '/api/recordings/{recording_uuid}/cancel/' } as const satisfies Record<string, keyof paths>;
type BeaconBody = paths[(typeof BEACON_PATHS)['cancel']]['post']['requestBody']['content']['application/json'];

export interface UnloadBeacon {
	recordingUuid: string;
	clientInstanceId: string;
	action: keyof typeof BEACON_PATHS;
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
		// The generated client's own URL and header rules, in a request that cannot wait for it.
		const url = createFinalURL(BEACON_PATHS[beacon.action], {
			baseUrl: new URL(origin).origin,
			params: { path: { recording_uuid: beacon.recordingUuid } },
			querySerializer: createQuerySerializer(),
			pathSerializer: defaultPathSerializer
		});
		const headers = {
			...credentialHeaders('POST', {
				desktop: host.desktop,
				token: host.sessionToken,
				csrfToken: host.csrfToken,
				desktopVersion: host.desktopVersion
			}),
			'Content-Type': 'application/json'
		};
		const body: BeaconBody = { client_instance_id: beacon.clientInstanceId };
		host
			.fetch(url, {
				method: 'POST',
				keepalive: true,
				headers,
				body: JSON.stringify(body),
				credentials: host.desktop ? 'omit' : 'include',
				redirect: 'error'
			})
			.catch((error: unknown) => console.error('Best-effort recording shutdown failed:', error));
	} catch (error) {
		console.error('Best-effort recording shutdown failed:', error);
	}
}
