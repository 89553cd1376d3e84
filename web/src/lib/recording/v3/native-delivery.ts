// The desktop half of delivery: the page tells the native worker which session a recording
// belongs to and makes sure the worker runs with the current token; the worker does the rest.
import { invoke, type ConfigInput } from '$lib/desktop/host';
import { DESKTOP_APP_VERSION, getApiBaseUrl } from '$lib/env';
import { getSessionToken, registerNativeCredentialConsumer, type NativeCredentialRegistration } from '$lib/credentials/session-token';
import { assertAuthSnapshotCurrent, captureAuthSnapshot, isStaleAuthError, type AuthSnapshot } from '$lib/credentials/snapshot';
import { sleep, type AudioV3Delivery } from './engine';
import { nativeRecorder } from './native-engine.svelte';

export const DELIVERY_CONTEXT_ATTEMPTS = 4;
export const DELIVERY_CONTEXT_FIRST_WAIT_MS = 300;

export const configureDelivery = (config: ConfigInput) => invoke('audio_v3_delivery_configure', { config });
export const clearDelivery = () => invoke('audio_v3_delivery_clear');
export const startDeliveryWorker = () => invoke('audio_v3_delivery_worker_start');

/** The service origin the native worker talks to. */
export function nativeDeliveryBaseUrl(
	apiBaseUrl: string = getApiBaseUrl(),
	pageOrigin: string | undefined = globalThis.location?.origin
): string {
	const trimmed = apiBaseUrl.trim().replace(/\/$/, '');
	if (trimmed) return trimmed;
	if (!pageOrigin || pageOrigin === 'null') throw new Error('Native delivery requires an absolute API URL.');
	return pageOrigin.replace(/\/$/, '');
}

/** Configures delivery with the token and starts its worker, checking the sign-in after each wait. */
export async function bootstrapNativeDelivery(token: string, snapshot: AuthSnapshot): Promise<void> {
	assertAuthSnapshotCurrent(snapshot);
	await configureDelivery({ api_base_url: nativeDeliveryBaseUrl(), session_token: token, desktop_version: DESKTOP_APP_VERSION });
	assertAuthSnapshotCurrent(snapshot);
	await startDeliveryWorker();
	assertAuthSnapshotCurrent(snapshot);
}

/** Keeps delivery configured with every token the sign-in installs, until disposed. */
export function registerNativeDeliveryCredentials(): NativeCredentialRegistration {
	const registration = registerNativeCredentialConsumer(bootstrapNativeDelivery);
	registration.ready.catch((error) => {
		if (!isStaleAuthError(error)) console.error('[audio-v3] native delivery bootstrap failed:', error);
	});
	return registration;
}

async function writeDeliveryContext(options: { recording_id: string; session_uuid: string; client_instance_id: string }): Promise<void> {
	let last: unknown;
	for (let attempt = 1; attempt <= DELIVERY_CONTEXT_ATTEMPTS; attempt++) {
		try {
			await nativeRecorder.setDeliveryContext(options);
			return;
		} catch (error) {
			last = error;
			if (attempt < DELIVERY_CONTEXT_ATTEMPTS) await sleep(DELIVERY_CONTEXT_FIRST_WAIT_MS * 2 ** (attempt - 1));
		}
	}
	if (last instanceof Error) throw last;
	console.error('[audio-v3] delivery context write failed:', last);
	throw new Error('Failed to write the recording delivery context.');
}

export function createNativeDelivery(): AudioV3Delivery {
	return {
		// Written before the declaration: whatever recording the service knows, the worker can
		// stop and deliver, even when the app is killed right after declaring it.
		prepare: ({ recordingId, sessionUuid, clientInstanceId }) =>
			writeDeliveryContext({ recording_id: recordingId, session_uuid: sessionUuid, client_instance_id: clientInstanceId }),
		async begin() {
			// The worker must be configured and running before the recording counts as started.
			const token = getSessionToken();
			if (token) await bootstrapNativeDelivery(token, captureAuthSnapshot());
		},
		stopLive() {},
		finishStop() {},
		finishCancel() {},
		discardLocal: (recordingId) => nativeRecorder.discard(recordingId)
	};
}
