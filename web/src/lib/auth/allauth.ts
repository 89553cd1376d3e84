// Requests to the account API, strictly one at a time, and what their answers do to the
// credentials. Desktop: the app flavour with X-Session-Token; browser: the browser flavour
// with the session cookie and the CSRF header.
import { createFinalURL, createQuerySerializer, defaultPathSerializer } from 'openapi-fetch';
import { credentialHeaders, type paths } from '$lib/api/client';
import { beginAuthMutation, endAuthMutation, hasPendingAuthMutations } from '$lib/credentials/pending-mutations';
import { DESKTOP_APP_VERSION, getApiBaseUrl, isDesktopShell } from '$lib/env';
import { currentLocale } from '$lib/i18n';
import {
	assertAuthSnapshotCurrent,
	assertAuthSnapshotStable,
	authCounters,
	authGuard,
	captureAuthSnapshot,
	readCsrfToken,
	StaleAuthOperationError,
	tagAuthError,
	type AuthSnapshot
} from '$lib/credentials/snapshot';
import {
	clearSessionToken,
	getSessionToken,
	hasQueuedCredentialWork,
	loadSessionToken,
	queueTokenInstallation,
	replaceSessionToken,
	waitForCredentialQueue
} from '$lib/credentials/session-token';

export interface AuthFlow {
	id: string;
	is_pending?: boolean;
	[key: string]: unknown;
}

export interface AuthUser {
	id: number;
	email: string;
	display?: string;
	has_usable_password?: boolean;
	[key: string]: unknown;
}

export interface AllauthBody {
	status?: number;
	data?: { user?: AuthUser; flows?: AuthFlow[]; [key: string]: unknown };
	meta?: { is_authenticated?: boolean | null; session_token?: string; [key: string]: unknown };
	errors?: { code: string; message: string; param?: string }[];
	[key: string]: unknown;
}

export interface AllauthResponse {
	status: number;
	ok: boolean;
	headers: Headers;
	assertCurrent(): void;
	isCurrent(): boolean;
	/** The parsed body ({} for 204); throws when the credentials changed since the answer. */
	json(): Promise<AllauthBody>;
}

/** An account API resource of the description, after /_allauth/{client}/v1, with its query if any. */
type AccountResource = { [K in keyof paths]: K extends `/_allauth/{client}/v1${infer R}` ? R : never }[keyof paths];
export type AccountPath = AccountResource | `${AccountResource}?${string}`;

// The request URL by the generated client's rules, from the description's path template.
function accountUrl(path: AccountPath): string {
	const [resource, query = ''] = path.split('?');
	const base = isDesktopShell() ? getApiBaseUrl() : '';
	const url = createFinalURL(`/_allauth/{client}/v1${resource}`, {
		baseUrl: base,
		params: { path: { client: isDesktopShell() ? 'app' : 'browser' } },
		querySerializer: createQuerySerializer(),
		pathSerializer: defaultPathSerializer
	});
	return query ? `${url}?${query}` : url;
}

let queueTail: Promise<unknown> = Promise.resolve();
export { hasPendingAuthMutations };

interface RequestOptions {
	body?: unknown;
	headers?: Record<string, string>;
	requireStable?: AuthSnapshot;
	signal?: AbortSignal;
	onStart?: () => void;
}

function headersFor(method: string, hasBody: boolean, extra: Record<string, string> = {}): Headers {
	const headers = new Headers(extra);
	const desktop = isDesktopShell();
	const csrfToken = desktop || method === 'GET' || method === 'HEAD' ? '' : readCsrfToken();
	for (const [name, value] of Object.entries(
		credentialHeaders(method, { desktop, token: desktop ? getSessionToken() : null, csrfToken, desktopVersion: DESKTOP_APP_VERSION })
	)) {
		headers.set(name, value);
	}
	headers.set('Accept-Language', currentLocale() === 'en' ? 'en' : 'fr');
	if (desktop || hasBody) headers.set('Content-Type', 'application/json');
	return headers;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

// The signed-out form: the right status in the body, data without a user, flows well formed
// and none pending.
function isLoggedOutBody(body: AllauthBody, status: 401 | 410): boolean {
	if (body.status !== status || !isObject(body.meta)) return false;
	const authenticated = body.meta.is_authenticated;
	if (status === 401 ? authenticated !== false : authenticated != null) return false;
	const data = body.data;
	if (!isObject(data) || 'user' in data || !Array.isArray(data.flows)) return false;
	return data.flows.every((f) => isObject(f) && typeof f.id === 'string' && f.is_pending !== true);
}

async function readBody(response: Response): Promise<AllauthBody> {
	if (response.status === 204) return {};
	const text = await response.text();
	if (!text) return {};
	try {
		const value = JSON.parse(text);
		return isObject(value) ? (value as AllauthBody) : {};
	} catch {
		return {};
	}
}

// What an answer does to the credentials (step 7).
async function applyAnswer(working: AuthSnapshot, method: string, path: string, status: number, body: AllauthBody): Promise<AuthSnapshot> {
	const desktop = isDesktopShell();
	if (method === 'DELETE' && path === '/auth/session') {
		const confirmed = (status === 401 && isLoggedOutBody(body, 401)) || (desktop && status === 410 && isLoggedOutBody(body, 410));
		if (!confirmed) throw new Error(`Logout was not confirmed by allauth (HTTP ${status}).`);
		return replaceSessionToken(null, working);
	}
	if (!desktop) return working;
	if (
		method === 'GET' &&
		path === '/auth/session' &&
		status === 410 &&
		isLoggedOutBody(body, 410) &&
		body.meta?.session_token === undefined
	) {
		return clearSessionToken(working);
	}
	if (!isObject(body.meta)) return working;
	const offered = body.meta.session_token;
	const held = getSessionToken();
	const authenticated = status === 200 && body.meta.is_authenticated === true;
	if (typeof offered === 'string' && offered !== '' && offered !== held) return replaceSessionToken(offered, working, authenticated);
	if (authenticated && held) {
		await queueTokenInstallation(working);
		return working;
	}
	if (body.meta.is_authenticated === false) return replaceSessionToken(held, working);
	return working;
}

function request(method: string, path: AccountPath, options: RequestOptions = {}): Promise<AllauthResponse> {
	const enqueued = captureAuthSnapshot();
	const mutation = method !== 'GET';
	if (mutation) beginAuthMutation();
	const run = queueTail.then(async () => {
		let mutating = false;
		let snapshot = enqueued;
		try {
			if (isDesktopShell()) {
				if (hasQueuedCredentialWork()) await waitForCredentialQueue();
				await loadSessionToken();
			}
			if (authCounters.generation !== enqueued.generation) throw new StaleAuthOperationError();
			if (options.requireStable) assertAuthSnapshotStable(options.requireStable);
			options.signal?.throwIfAborted();
			if (mutation) {
				authCounters.bumpRevision();
				authCounters.setMutationInProgress(true);
				mutating = true;
			}
			snapshot = captureAuthSnapshot();
			options.onStart?.();
			const hasBody = options.body !== undefined;
			const response = await fetch(accountUrl(path), {
				method,
				headers: headersFor(method, hasBody, options.headers),
				body: hasBody ? JSON.stringify(options.body) : undefined,
				credentials: isDesktopShell() ? 'omit' : 'same-origin',
				// The token must never follow a redirect to another origin.
				redirect: isDesktopShell() ? 'error' : 'follow',
				signal: options.signal
			});
			const body = await readBody(response);
			assertAuthSnapshotCurrent(snapshot);
			const result = await applyAnswer(snapshot, method, path, response.status, body);
			const guard = authGuard(result);
			return {
				status: response.status,
				ok: response.ok,
				headers: response.headers,
				assertCurrent: guard.assertCurrent,
				isCurrent: guard.isCurrent,
				json: async () => {
					guard.assertCurrent();
					return body;
				}
			} satisfies AllauthResponse;
		} catch (error) {
			throw tagAuthError(error, snapshot);
		} finally {
			if (mutating) authCounters.setMutationInProgress(false);
			if (mutation) endAuthMutation();
		}
	});
	queueTail = run.then(
		() => undefined,
		() => undefined
	);
	return run;
}

export function allauthGet(path: AccountPath, headers?: Record<string, string>): Promise<AllauthResponse> {
	return request('GET', path, { headers });
}

export function allauthPost(
	path: AccountPath,
	body: unknown,
	requireStable?: AuthSnapshot,
	signal?: AbortSignal,
	onStart?: () => void
): Promise<AllauthResponse> {
	return request('POST', path, { body: body ?? {}, requireStable, signal, onStart });
}

export function allauthDelete(path: AccountPath, body?: unknown): Promise<AllauthResponse> {
	return request('DELETE', path, { body });
}
