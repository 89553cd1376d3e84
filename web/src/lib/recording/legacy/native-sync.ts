// The native sync worker as the legacy recorder steers it: handed the session token while a
// recording needs it.
import { DESKTOP_APP_VERSION, getApiBaseUrl } from '$lib/env';
import { getSessionToken, registerNativeCredentialConsumer, type NativeCredentialRegistration } from '$lib/credentials/session-token';
import { assertAuthSnapshotCurrent } from '$lib/credentials/snapshot';
import { DesktopRecordingAuthError } from './errors';
import {
	configureNativeRecordingSync,
	flushNativeRecordingSyncOnce,
	startNativeRecordingSyncWorker,
	stopNativeRecordingSyncWorker
} from './native';

export interface NativeSyncControl {
	/** Configures the worker with the current session token and starts it; resolves when both are done. */
	connect(): Promise<void>;
	/** Stops handing it tokens and stops the worker. */
	disconnect(): Promise<void>;
	/** One immediate upload pass. */
	flush(): Promise<void>;
}

/** The API origin the native worker uploads to. */
export function nativeSyncBaseUrl(
	apiBaseUrl: string = getApiBaseUrl(),
	pageOrigin: string | undefined = globalThis.location?.origin
): string {
	const trimmed = apiBaseUrl.trim().replace(/\/+$/, '');
	if (trimmed) return trimmed;
	if (!pageOrigin || pageOrigin === 'null') throw new Error('Native recording sync requires an absolute API URL.');
	return pageOrigin.replace(/\/+$/, '');
}

export function createNativeSyncControl(): NativeSyncControl {
	let registration: NativeCredentialRegistration | null = null;
	return {
		async connect() {
			if (!getSessionToken()) throw new DesktopRecordingAuthError('Native recording sync requires a session token.');
			registration?.dispose();
			registration = registerNativeCredentialConsumer(async (token, snapshot) => {
				assertAuthSnapshotCurrent(snapshot);
				await configureNativeRecordingSync({
					api_base_url: nativeSyncBaseUrl(),
					session_token: token,
					desktop_version: DESKTOP_APP_VERSION
				});
				assertAuthSnapshotCurrent(snapshot);
				await startNativeRecordingSyncWorker();
				assertAuthSnapshotCurrent(snapshot);
			});
			await registration.ready;
		},
		async disconnect() {
			registration?.dispose();
			registration = null;
			await stopNativeRecordingSyncWorker();
		},
		async flush() {
			await flushNativeRecordingSyncOnce();
		}
	};
}
