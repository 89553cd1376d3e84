// The desktop's session token: loaded once from the keyring ("session-store"), replaced or
// cleared in one queue with the revocation of both native upload paths and the installation
// into native credential consumers. In a browser the session is a cookie: no token here.
import { getApiBaseUrl, isDesktopShell } from '$lib/env';
import { invoke } from '$lib/desktop/host';
import { followKeyringWait } from './keyring-wait.svelte';
import { assertAuthSnapshotCurrent, authCounters, captureAuthSnapshot, tagAuthError, type AuthSnapshot } from './snapshot';

export const LEGACY_SESSION_TOKEN_KEY = 'nuvra-session-token';

/** The native storage codes; `code` is "" for failures that carry none. */
export type SessionStorageCode =
	| 'invalid_api_origin'
	| 'invalid_session_token'
	| 'storage_corrupted'
	| 'storage_access_denied'
	| 'storage_unavailable'
	| '';

export class SessionCredentialStorageError extends Error {
	readonly code: SessionStorageCode;
	constructor(code: SessionStorageCode = '', options?: { cause?: unknown }) {
		super('Protected session storage is unavailable.', options);
		this.name = 'SessionCredentialStorageError';
		this.code = code;
	}
}

/** Storage that cannot be reached now (locked, refused, no keyring): worth a retry. */
export function isSessionStorageUnavailable(error: unknown): boolean {
	return error instanceof SessionCredentialStorageError;
}

const KNOWN_CODES = new Set<SessionStorageCode>([
	'invalid_api_origin',
	'invalid_session_token',
	'storage_corrupted',
	'storage_access_denied',
	'storage_unavailable'
]);

function storageError(cause: unknown): SessionCredentialStorageError {
	if (cause instanceof SessionCredentialStorageError) return cause;
	const code = (cause as { code?: unknown } | null)?.code;
	return new SessionCredentialStorageError(KNOWN_CODES.has(code as SessionStorageCode) ? (code as SessionStorageCode) : '', { cause });
}

// A stored value the keyring cannot give back as a token: deleting it is the way out.
const UNREADABLE_ITEM = new Set<SessionStorageCode>(['invalid_session_token', 'storage_corrupted']);

/** The origin the keyring item is filed under: the API origin, else the page's. */
export function credentialOrigin(): string {
	const raw = getApiBaseUrl() || (typeof window === 'undefined' ? '' : window.location.origin);
	let url: URL;
	try {
		url = new URL(raw);
	} catch {
		throw new SessionCredentialStorageError('invalid_api_origin');
	}
	if (
		(url.protocol !== 'https:' && url.protocol !== 'http:') ||
		url.username ||
		url.password ||
		url.pathname !== '/' ||
		url.search ||
		url.hash ||
		raw.endsWith('?') ||
		raw.endsWith('#')
	)
		throw new SessionCredentialStorageError('invalid_api_origin');
	return url.origin;
}

function removeLegacyKey(): void {
	try {
		window.localStorage.removeItem(LEGACY_SESSION_TOKEN_KEY);
	} catch (cause) {
		throw new SessionCredentialStorageError('', { cause });
	}
}

// ---- the credential queue ----
let tail: Promise<unknown> = Promise.resolve();
let queued = 0;

function enqueueCredentialWork<T>(work: () => Promise<T>): Promise<T> {
	queued += 1;
	const run = tail.then(work);
	tail = run.then(
		() => undefined,
		() => undefined
	);
	return run.finally(() => {
		queued -= 1;
	});
}

/** Resolves once every token load, change and installation queued so far has finished. */
export function waitForCredentialQueue(): Promise<void> {
	return tail.then(() => undefined);
}

export function hasQueuedCredentialWork(): boolean {
	return queued > 0;
}

// ---- token state ----
let sessionToken: string | null = null;
let loaded = false;
let loading: Promise<void> | null = null;

export function getSessionToken(): string | null {
	return isDesktopShell() ? sessionToken : null;
}

async function storeInKeyring(token: string | null): Promise<void> {
	const apiOrigin = credentialOrigin();
	removeLegacyKey();
	try {
		await invoke('plugin:session-store|session_credentials_store', { apiOrigin, token });
	} catch (cause) {
		throw storageError(cause);
	}
}

/** Reads the stored token once (desktop); later calls resolve at once. */
export function loadSessionToken(): Promise<void> {
	if (!isDesktopShell() || loaded) return Promise.resolve();
	if (loading) return loading;
	const snapshot = captureAuthSnapshot();
	const load = enqueueCredentialWork(async () => {
		if (loaded) return;
		const apiOrigin = credentialOrigin();
		removeLegacyKey();
		await followKeyringWait();
		let answer: unknown;
		// The boot page's watchdog waits for the keyring rather than blaming the network.
		window.__nuvraBootKeyringWait?.(true);
		try {
			answer = await invoke('plugin:session-store|session_credentials_load', { apiOrigin });
		} catch (cause) {
			const error = storageError(cause);
			if (!UNREADABLE_ITEM.has(error.code)) throw error;
			// The item can never be sent as a token: remove it and start signed out.
			console.warn('Removing an unreadable stored session:', error.code);
			await revokeNativeCredentials();
			await storeInKeyring(null);
			answer = null;
		}
		if (answer !== null && (typeof answer !== 'string' || answer.trim() === ''))
			throw new SessionCredentialStorageError('storage_corrupted');
		assertAuthSnapshotCurrent(snapshot);
		sessionToken = answer;
		loaded = true;
	})
		.finally(() => window.__nuvraBootKeyringWait?.(false))
		.catch((error) => {
			throw tagAuthError(error, snapshot);
		});
	loading = load.finally(() => {
		loading = null;
	});
	return loading;
}

// ---- native credential consumers ----
type Bootstrap = (token: string, snapshot: AuthSnapshot) => Promise<void> | void;
interface Consumer {
	bootstrap: Bootstrap;
	installed: string | null;
}
const consumers = new Set<Consumer>();
let installedToken: string | null = null;

async function installToken(token: string, snapshot: AuthSnapshot): Promise<void> {
	assertAuthSnapshotCurrent(snapshot);
	for (const consumer of [...consumers]) {
		if (consumer.installed === token || !consumers.has(consumer)) continue;
		assertAuthSnapshotCurrent(snapshot);
		await consumer.bootstrap(token, snapshot);
		assertAuthSnapshotCurrent(snapshot);
		consumer.installed = token;
	}
	installedToken = token;
}

/** Queues an installation of the held token into the consumers that lack it (desktop). */
export function queueTokenInstallation(snapshot: AuthSnapshot): Promise<void> {
	return enqueueCredentialWork(async () => {
		if (!isDesktopShell() || !sessionToken) return;
		await installToken(sessionToken, snapshot);
	}).catch((error) => {
		throw tagAuthError(error, snapshot);
	});
}

export interface NativeCredentialRegistration {
	ready: Promise<void>;
	dispose(): void;
}

/** A native upload path that wants the token whenever one is installed. */
export function registerNativeCredentialConsumer(bootstrap: Bootstrap): NativeCredentialRegistration {
	const consumer: Consumer = { bootstrap, installed: null };
	consumers.add(consumer);
	const snapshot = captureAuthSnapshot();
	const token = installedToken;
	const ready = enqueueCredentialWork(async () => {
		assertAuthSnapshotCurrent(snapshot);
		if (!isDesktopShell() || token === null || installedToken !== token || !consumers.has(consumer)) return;
		await bootstrap(token, snapshot);
		assertAuthSnapshotCurrent(snapshot);
		consumer.installed = token;
	}).catch((error) => {
		throw tagAuthError(error, snapshot);
	});
	return { ready, dispose: () => void consumers.delete(consumer) };
}

// A command whose feature this build does not have answers "<name> is not available in this
// build": that upload path exists nowhere, so it holds no token to take back.
async function clearUploadPath(cmd: 'recording_native_sync_clear' | 'audio_v3_delivery_clear'): Promise<void> {
	try {
		await invoke(cmd);
	} catch (error) {
		if (error !== `${cmd} is not available in this build`) throw error;
	}
}

/** Takes the token back from both native upload paths (desktop). */
export async function revokeNativeCredentials(): Promise<void> {
	if (!isDesktopShell()) return;
	const outcomes = await Promise.allSettled([clearUploadPath('recording_native_sync_clear'), clearUploadPath('audio_v3_delivery_clear')]);
	const failures = outcomes.filter((o): o is PromiseRejectedResult => o.status === 'rejected').map((o) => o.reason);
	if (failures.length === 1) throw failures[0];
	if (failures.length === 2) throw new AggregateError(failures, 'Native credential revocation failed.');
}

function changeToken(token: string | null, snapshot: AuthSnapshot, install: boolean): Promise<AuthSnapshot> {
	for (const consumer of consumers) consumer.installed = null;
	installedToken = null;
	return enqueueCredentialWork(async () => {
		await revokeNativeCredentials();
		assertAuthSnapshotCurrent(snapshot);
		if (isDesktopShell()) {
			await storeInKeyring(token);
			assertAuthSnapshotCurrent(snapshot);
			loaded = true;
			sessionToken = token;
			if (token && install) await installToken(token, snapshot);
			assertAuthSnapshotCurrent(snapshot);
		}
		return snapshot;
	}).catch((error) => {
		throw tagAuthError(error, snapshot);
	});
}

/** Replaces the token (null removes it); resolves to the snapshot of the new credentials. */
export function replaceSessionToken(token: string | null, snapshot: AuthSnapshot, install = false): Promise<AuthSnapshot> {
	assertAuthSnapshotCurrent(snapshot);
	authCounters.bumpRevision();
	return changeToken(token, captureAuthSnapshot(), install);
}

/** Signs out locally: a new generation, both native paths revoked, the keyring item removed. */
export function clearSessionToken(snapshot?: AuthSnapshot): Promise<AuthSnapshot> {
	if (snapshot) assertAuthSnapshotCurrent(snapshot);
	authCounters.bumpGeneration();
	return changeToken(null, captureAuthSnapshot(), false);
}

/** Forgets everything (tests only). */
export function resetSessionTokenStateForTests(): void {
	sessionToken = null;
	loaded = false;
	loading = null;
	consumers.clear();
	installedToken = null;
	tail = Promise.resolve();
	queued = 0;
}
