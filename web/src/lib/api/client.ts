// The one client of the service's JSON API. Desktop: waits for the stored credentials, sends
// the session token and the application version, never a cookie. Browser: same-origin
// cookies and the CSRF header on writes. It turns 426, 401 and four 403 codes into
// navigation and reports every other failure.
import createClient, { type Client, type Middleware } from 'openapi-fetch';
import { goto } from '$app/navigation';
import { DESKTOP_APP_VERSION, getApiBaseUrl, isDesktopHost, isDesktopShell } from '$lib/env';
import { reportException, reportMessage } from '$lib/reporting';
import { desktopUpgradeStore } from '$lib/desktop/upgrade.svelte';
import { preserveInternalReturnTo } from '$lib/credentials/return-to';
import { hasPendingAuthMutations } from '$lib/credentials/pending-mutations';
import { clearSessionToken, getSessionToken, loadSessionToken, waitForCredentialQueue } from '$lib/credentials/session-token';
import {
	assertAuthSnapshotCurrent,
	captureAuthSnapshot,
	isAuthSnapshotStable,
	readCsrfToken,
	type AuthSnapshot
} from '$lib/credentials/snapshot';
import type { paths } from './schema';

export type { paths } from './schema';

export const FORBIDDEN_CODE_REDIRECTS: Readonly<Record<string, string>> = Object.freeze({
	profile_setup_required: '/profile-setup',
	mfa_setup_required: '/auth/mfa-setup',
	legal_acceptance_required: '/legal-review',
	market_unavailable: '/settings/practice-context?reason=market-unavailable'
});

/** How the client leaves the page; tests replace the members. */
export const clientNavigation = {
	load(url: string): void {
		window.location.href = url;
	},
	goto(route: string): void {
		void goto(route);
	}
};

export interface ApiClientOptions {
	baseUrl?: string;
	fetch?: (request: Request) => Promise<Response>;
}

export type ApiClient = Client<paths>;

function defaultBaseUrl(): string {
	if (isDesktopShell()) return getApiBaseUrl();
	const origin = typeof window === 'undefined' ? undefined : window.location?.origin;
	return !origin || origin === 'null' ? 'http://localhost' : origin;
}

async function jsonCode(response: Response): Promise<string | undefined> {
	try {
		const value: unknown = await response.clone().json();
		const code = (value as { code?: unknown } | null)?.code;
		return typeof code === 'string' ? code : undefined;
	} catch {
		return undefined;
	}
}

const requestSnapshots = new WeakMap<Request, AuthSnapshot>();

export interface CredentialContext {
	desktop: boolean;
	/** The desktop's session token; null when signed out. */
	token: string | null;
	csrfToken: string;
	desktopVersion: string;
}

/** The headers every service request carries for its credentials: the client's, and the unload beacon's that cannot wait for it. */
export function credentialHeaders(method: string, context: CredentialContext): Record<string, string> {
	const headers: Record<string, string> = { Accept: 'application/json' };
	if (context.desktop) {
		headers['X-Desktop-Version'] = context.desktopVersion;
		if (context.token) headers['X-Session-Token'] = context.token;
	} else if (method !== 'GET' && method !== 'HEAD') {
		headers['X-CSRFToken'] = context.csrfToken;
	}
	return headers;
}

const authHeadersMiddleware: Middleware = {
	async onRequest({ request }) {
		const desktop = isDesktopHost();
		let token: string | null = null;
		if (desktop) {
			const snapshot = captureAuthSnapshot();
			await loadSessionToken();
			await waitForCredentialQueue();
			assertAuthSnapshotCurrent(snapshot);
			token = getSessionToken();
		}
		const csrfToken = desktop || request.method === 'GET' || request.method === 'HEAD' ? '' : readCsrfToken();
		for (const [name, value] of Object.entries(
			credentialHeaders(request.method, { desktop, token, csrfToken, desktopVersion: DESKTOP_APP_VERSION })
		)) {
			request.headers.set(name, value);
		}
		let outgoing = request;
		// No cookies; and a token never follows a redirect to another origin.
		if (desktop) outgoing = new Request(request, { credentials: 'omit', redirect: token ? 'error' : request.redirect });
		requestSnapshots.set(outgoing, captureAuthSnapshot());
		return outgoing;
	}
};

const apiErrorReportingMiddleware: Middleware = {
	async onResponse({ request, response, schemaPath }) {
		if (response.ok) return undefined;
		const status = response.status;
		const code = await jsonCode(response);
		if (status === 401 || status === 426 || (status === 403 && code !== undefined && code in FORBIDDEN_CODE_REDIRECTS)) return undefined;
		const details = {
			method: request.method,
			path: schemaPath,
			status,
			code: code ?? 'unknown',
			request_id: response.headers.get('X-Request-Id') ?? 'unknown'
		};
		console.error('[api] error response', details);
		reportMessage(`API ${status} ${schemaPath}`, {
			level: status >= 500 ? 'error' : 'warning',
			tags: { request_id: details.request_id, code: details.code },
			extra: details
		});
		return undefined;
	},
	onError({ request, error, schemaPath }) {
		const requestId = `local-${crypto.randomUUID()}`;
		const message = error instanceof Error ? error.message : String(error);
		console.error('[api] network error', { method: request.method, path: schemaPath, error: message, request_id: requestId });
		reportException(error, { tags: { request_id: requestId }, extra: { method: request.method, path: schemaPath } });
		return error instanceof Error ? error : new Error(message);
	}
};

async function upgradeDetails(response: Response) {
	try {
		const body = (await response.clone().json()) as Record<string, unknown> | null;
		const text = (key: string) => (body && typeof body[key] === 'string' ? (body[key] as string) : undefined);
		return {
			currentVersion: text('current_version'),
			minSupportedVersion: text('min_supported_version'),
			downloadPageUrl: text('download_page_url'),
			message: text('message'),
			requestId: text('request_id')
		};
	} catch {
		return {};
	}
}

const authRedirectMiddleware: Middleware = {
	async onResponse({ request, response }) {
		const status = response.status;
		if (status === 426) desktopUpgradeStore.requestUpgradeRedirect(await upgradeDetails(response));
		const recorded = requestSnapshots.get(request);
		if (!recorded || !isAuthSnapshotStable(recorded)) return undefined;
		if (status === 401) {
			if (isDesktopHost()) {
				if (hasPendingAuthMutations()) return undefined;
				const after = await clearSessionToken(recorded);
				if (!isAuthSnapshotStable(after) || hasPendingAuthMutations()) return undefined;
			}
			clientNavigation.load(preserveInternalReturnTo('/auth/login?reason=session-expired', window.location.href));
			return undefined;
		}
		if (status === 403) {
			const code = await jsonCode(response);
			if (code === undefined || !(code in FORBIDDEN_CODE_REDIRECTS) || !isAuthSnapshotStable(recorded)) return undefined;
			const route = FORBIDDEN_CODE_REDIRECTS[code];
			clientNavigation.goto(code === 'mfa_setup_required' ? preserveInternalReturnTo(route, window.location.href) : route);
		}
		return undefined;
	}
};

export function createApiClient(options: ApiClientOptions = {}): ApiClient {
	const baseUrl = (options.baseUrl ?? defaultBaseUrl()).replace(/\/$/, '');
	const client = createClient<paths>({ baseUrl, fetch: options.fetch });
	// Responses pass the middlewares in reverse: the redirect first, then the report.
	client.use(authHeadersMiddleware, apiErrorReportingMiddleware, authRedirectMiddleware);
	return client;
}

export const apiClient: ApiClient = createApiClient();
