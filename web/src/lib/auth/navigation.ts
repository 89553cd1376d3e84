// Where a user goes after signing in, and the administration workspaces that open in a
// browser rather than in the app.
import { goto } from '$app/navigation';
import { apiClient } from '$lib/api/client';
import { getApiBaseUrl, isDesktopShell } from '$lib/env';
import { isOnWebDomain } from '$lib/settings';
import { localeStore } from '$lib/preferences/locale.svelte';
import { isWorkspaceKey, type InternalWorkspaceKey } from '$lib/credentials/return-to';
import {
	assertAuthSnapshotStable,
	captureAuthSnapshot,
	isStaleAuthError,
	readCsrfToken,
	StaleAuthOperationError
} from '$lib/credentials/snapshot';

export { INTERNAL_WORKSPACE_KEYS, preserveInternalReturnTo, type InternalWorkspaceKey } from '$lib/credentials/return-to';

export interface AccountAccess {
	account_kind: string;
	language?: string;
	[key: string]: unknown;
}

export async function fetchAccountAccess(): Promise<AccountAccess> {
	const snapshot = captureAuthSnapshot();
	assertAuthSnapshotStable(snapshot);
	try {
		const { data, error } = await apiClient.GET('/api/accounts/access/');
		assertAuthSnapshotStable(snapshot);
		if (!data) {
			const message =
				error && typeof error === 'object' && 'message' in error && typeof error.message === 'string'
					? error.message
					: 'Account access unavailable';
			throw new Error(message);
		}
		localeStore.syncFromServer(data.language);
		return data;
	} catch (error) {
		if (error instanceof StaleAuthOperationError || isStaleAuthError(error)) throw new StaleAuthOperationError();
		try {
			assertAuthSnapshotStable(snapshot);
		} catch {
			throw new StaleAuthOperationError();
		}
		throw error;
	}
}

/** The service's page that opens an administration workspace in a browser. */
export function resolveAdministrationBrowserUrl(key: InternalWorkspaceKey): string {
	const origin = getApiBaseUrl() || (typeof window === 'undefined' ? '' : window.location.origin);
	if (!origin || origin === 'null') throw new Error('The administration browser origin is not configured.');
	let url: URL;
	try {
		url = new URL(`/accounts/browser/${key}/`, origin);
	} catch {
		throw new Error('The administration browser origin is not configured.');
	}
	const secure = url.protocol === 'https:' && isOnWebDomain(url);
	const devServer =
		!isDesktopShell() && url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1') && url.port === '5173';
	if ((!secure && !devServer) || url.username || url.password) throw new Error('The administration browser origin is not allowed.');
	return url.toString();
}

export async function openAdministrationBrowser(key: InternalWorkspaceKey): Promise<void> {
	if (isDesktopShell()) {
		await goto(`/auth/browser?returnTo=${key}`);
		return;
	}
	window.location.assign(resolveAdministrationBrowserUrl(key));
}

export async function navigateAfterLogin(url: URL | string): Promise<void> {
	assertAuthSnapshotStable(captureAuthSnapshot());
	const key = typeof url === 'string' ? new URL(url, 'http://page.invalid').searchParams.get('returnTo') : url.searchParams.get('returnTo');
	if (isWorkspaceKey(key)) {
		await openAdministrationBrowser(key);
		return;
	}
	const access = await fetchAccountAccess();
	if (access.account_kind === 'operator') {
		await openAdministrationBrowser('internal');
		return;
	}
	await goto('/dashboard');
}

/** Leaves the page by a POST of hidden fields (the service's own pages take it from there). */
export function submitHiddenForm(action: string, fields: Record<string, string>): void {
	const form = document.createElement('form');
	form.method = 'POST';
	form.action = action;
	form.hidden = true;
	for (const [name, value] of Object.entries(fields)) {
		const input = document.createElement('input');
		input.type = 'hidden';
		input.name = name;
		input.value = value;
		form.append(input);
	}
	document.body.append(form);
	form.submit();
}

export async function navigateAfterSignup(url: URL | string, signal?: AbortSignal): Promise<void> {
	assertAuthSnapshotStable(captureAuthSnapshot());
	signal?.throwIfAborted();
	const key = typeof url === 'string' ? new URL(url, 'http://page.invalid').searchParams.get('returnTo') : url.searchParams.get('returnTo');
	if (isWorkspaceKey(key)) {
		await openAdministrationBrowser(key);
		return;
	}
	const access = await fetchAccountAccess();
	signal?.throwIfAborted();
	if (access.account_kind === 'operator') {
		await openAdministrationBrowser('internal');
		return;
	}
	if (!isDesktopShell()) {
		const csrf = readCsrfToken();
		if (csrf) {
			submitHiddenForm('/public/signup-complete/', { csrfmiddlewaretoken: csrf });
			return;
		}
		console.warn('Signup measurement skipped: CSRF cookie is unavailable.');
	}
	await goto('/dashboard');
}
