// Google sign-in. Desktop: the native "google-oauth" namespace runs the browser flow and
// hands back an ID token, which the account API exchanges for a session. Browser: a form
// POST to the account API's provider redirect.
import { goto } from '$app/navigation';
import { getApiBaseUrl, isDesktopShell } from '$lib/env';
import { invoke } from '$lib/desktop/host';
import { currentLocale, m } from '$lib/i18n';
import { allauthGet, allauthPost, type AllauthResponse } from './allauth';
import { takeBootConfig } from './boot-reads';
import { authStore } from './store.svelte';
import { navigateAfterSignup, submitHiddenForm } from './navigation';
import { isWorkspaceKey } from '$lib/credentials/return-to';
import { assertAuthSnapshotStable, captureAuthSnapshot, readCsrfToken } from '$lib/credentials/snapshot';

export const GOOGLE_OAUTH_CODES = [
	'busy',
	'cancelled',
	'timeout',
	'invalid_configuration',
	'callback_invalid',
	'provider_denied',
	'network_error',
	'provider_invalid',
	'browser_unavailable',
	'native_unavailable'
] as const;
export type GoogleOAuthCode = (typeof GOOGLE_OAUTH_CODES)[number];

const MESSAGE = 'Google authentication could not be completed.';

export class GoogleOAuthError extends Error {
	readonly code: GoogleOAuthCode;
	constructor(code: GoogleOAuthCode) {
		super(MESSAGE);
		this.name = 'GoogleOAuthError';
		this.code = code;
	}
}

export class GoogleAuthenticationError extends Error {
	readonly code: string;
	constructor(code = 'failed') {
		super(MESSAGE);
		this.name = 'GoogleAuthenticationError';
		this.code = code;
	}
}

export interface GoogleProvider {
	id: 'google';
	name?: string;
	client_id?: string;
	flows: string[];
}

const MAX_ID_TOKEN = 16384;
const isKnownCode = (value: unknown): value is GoogleOAuthCode => (GOOGLE_OAUTH_CODES as readonly unknown[]).includes(value);

/** Runs the native flow; resolves to the ID token for `clientId`. */
export async function runNativeGoogleSignIn(clientId: string, signal?: AbortSignal): Promise<{ clientId: string; idToken: string }> {
	if (!isDesktopShell()) throw new GoogleOAuthError('native_unavailable');
	if (signal?.aborted) throw new GoogleOAuthError('cancelled');
	const attemptId = crypto.randomUUID();
	const locale = currentLocale() === 'en' ? 'en' : 'fr';
	let started = false;
	let cancelSent = false;
	const cancel = () => {
		if (cancelSent) return;
		cancelSent = true;
		invoke('plugin:google-oauth|google_oauth_cancel', { attemptId }).catch(() =>
			console.warn('Native Google authentication cancellation could not be delivered.')
		);
	};
	const onAbort = () => {
		if (started) cancel();
	};
	signal?.addEventListener('abort', onAbort, { once: true });
	try {
		await invoke('plugin:google-oauth|google_oauth_start', {
			attemptId,
			clientId,
			apiOrigin: getApiBaseUrl() || window.location.origin,
			callbackPage: { locale, title: m.google_callback_title({}, { locale }), message: m.google_callback_message({}, { locale }) }
		});
		started = true;
		if (signal?.aborted) cancel();
		const identity = await invoke('plugin:google-oauth|google_oauth_wait', { attemptId });
		if (signal?.aborted) throw new GoogleOAuthError('cancelled');
		const idToken = identity?.idToken;
		if (
			!identity ||
			identity.clientId !== clientId ||
			typeof idToken !== 'string' ||
			idToken.length === 0 ||
			idToken.length > MAX_ID_TOKEN ||
			/\s/.test(idToken)
		)
			throw new GoogleOAuthError('provider_invalid');
		return { clientId, idToken };
	} catch (error) {
		if (signal?.aborted) throw new GoogleOAuthError('cancelled');
		if (error instanceof GoogleOAuthError) throw error;
		throw new GoogleOAuthError(isKnownCode(error) ? error : 'native_unavailable');
	} finally {
		signal?.removeEventListener('abort', onAbort);
		if (started) {
			// A no-op for a finished attempt; ends one that is still waiting.
			cancelSent = false;
			cancel();
		}
	}
}

/** The Google provider the account API offers for this host, or null. */
export async function findGoogleProvider(): Promise<GoogleProvider | null> {
	const response = await (takeBootConfig() ?? allauthGet('/config'));
	if (!response.ok) throw new GoogleAuthenticationError('unavailable');
	const body = await response.json();
	const providers = (body.data as { socialaccount?: { providers?: unknown } } | undefined)?.socialaccount?.providers;
	if (!Array.isArray(providers)) return null;
	const flow = isDesktopShell() ? 'provider_token' : 'provider_redirect';
	const found = providers.find(
		(p): p is GoogleProvider =>
			p?.id === 'google' &&
			Array.isArray(p.flows) &&
			p.flows.includes(flow) &&
			(!isDesktopShell() || (typeof p.client_id === 'string' && p.client_id !== ''))
	);
	return found ?? null;
}

export async function startGoogleAuthentication(
	provider: GoogleProvider | null,
	process: 'login' | 'connect',
	signal?: AbortSignal,
	onStart?: () => void
): Promise<AllauthResponse | undefined> {
	if (provider?.id !== 'google') throw new GoogleAuthenticationError('unavailable');
	const snapshot = captureAuthSnapshot();
	assertAuthSnapshotStable(snapshot);
	if (!isDesktopShell()) {
		const session = await allauthGet('/auth/session');
		session.assertCurrent();
		assertAuthSnapshotStable(snapshot);
		const csrf = readCsrfToken();
		if (!csrf) throw new GoogleAuthenticationError('missing_csrf');
		onStart?.();
		const callback = new URL('/auth/provider/callback', window.location.origin);
		if (process === 'connect') callback.searchParams.set('process', 'connect');
		submitHiddenForm('/_allauth/browser/v1/auth/provider/redirect', {
			csrfmiddlewaretoken: csrf,
			provider: 'google',
			process,
			callback_url: callback.toString()
		});
		return undefined;
	}
	if (!provider.client_id) throw new GoogleAuthenticationError('unavailable');
	const identity = await runNativeGoogleSignIn(provider.client_id, signal);
	assertAuthSnapshotStable(snapshot);
	if (identity.clientId !== provider.client_id) throw new GoogleAuthenticationError('failed');
	return allauthPost(
		'/auth/provider/token',
		{ provider: 'google', process, token: { client_id: identity.clientId, id_token: identity.idToken } },
		snapshot,
		signal,
		onStart
	);
}

const PENDING_FLOW_ROUTES: Record<string, string> = {
	mfa_authenticate: '/auth/mfa',
	verify_email: '/auth/verify-email',
	provider_signup: '/auth/provider/signup'
};

export async function completeProviderAuthentication(response: AllauthResponse, url: URL | string, signal?: AbortSignal): Promise<void> {
	if (isWorkspaceKey(new URL(String(url), 'http://page.invalid').searchParams.get('returnTo')))
		throw new GoogleAuthenticationError('unavailable');
	const body = await response.json();
	if (body.errors?.length) throw new GoogleAuthenticationError(body.errors[0].code);
	const { ok } = await authStore.acceptAuthentication(response);
	if (ok && authStore.user) {
		await navigateAfterSignup(url, signal);
		return;
	}
	const flow = authStore.pendingFlows.find((f) => f.is_pending && PENDING_FLOW_ROUTES[f.id]);
	if (!flow) throw new GoogleAuthenticationError('failed');
	await goto(PENDING_FLOW_ROUTES[flow.id]);
}

/** The text shown for a Google sign-in failure. */
export function googleErrorMessage(error: unknown): string {
	const code =
		error instanceof GoogleOAuthError || error instanceof GoogleAuthenticationError
			? error.code
			: (error as { name?: string })?.name === 'AbortError'
				? 'cancelled'
				: '';
	switch (code) {
		case 'cancelled':
			return m.google_error_cancelled();
		case 'timeout':
			return m.google_error_timeout();
		case 'email_taken':
		case 'account_already_exists':
		case 'email_taken_by_other_account':
			return m.google_error_email_taken();
		case 'recent_authentication_required':
			return m.google_error_recent_authentication();
		case 'mfa_reauthentication_required':
			return m.google_error_mfa_reauthentication();
		case 'disconnect_last':
			return m.google_error_disconnect_last();
		case 'google_account_already_connected':
			return m.google_error_already_connected();
		case 'browser_unavailable':
			return m.google_error_browser_unavailable();
		case 'google_not_available':
		case 'unavailable':
			return m.google_error_unavailable();
		default:
			return m.google_error_generic();
	}
}
