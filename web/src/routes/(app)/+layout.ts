import { redirect } from '@sveltejs/kit';
import { apiClient } from '$lib/api/client';
import { fetchAccountAccess } from '$lib/auth/navigation';
import { SessionCredentialStorageError } from '$lib/credentials/session-token';
import { assertAuthSnapshotCurrent, authCounters, captureAuthSnapshot } from '$lib/credentials/snapshot';
import { authStore } from '$lib/auth/store.svelte';
import { KeptShellReads, loadAppLayout, type AccountRecord } from '$lib/components/shell/app-layout-load';
import { isDesktopHost } from '$lib/env';
import { localeStore } from '$lib/preferences/locale.svelte';
import { dictationPreferences } from '$lib/dictation/preferences.svelte';
import { referralInvitationStorage } from '$lib/workspace/referrals/invitation-storage';
import type { LayoutLoad } from './$types';

// Read once per sign-in: every change of credentials moves the revision.
const kept = new KeptShellReads(() => authCounters.revision);

export const load: LayoutLoad = ({ url, depends }) =>
	loadAppLayout(url, depends, {
		async checkSession() {
			// The handle ties what follows to the credentials the check ended under (a check
			// that found no session may itself have cleared the stored token).
			try {
				await authStore.checkSession();
			} catch (error) {
				// The sign-in page says what the keyring needs and tries again from there.
				if (error instanceof SessionCredentialStorageError) redirect(302, '/auth/login');
				throw error;
			}
			const snapshot = captureAuthSnapshot();
			return { assertCurrent: () => assertAuthSnapshotCurrent(snapshot) };
		},
		isAuthenticated: () => authStore.isAuthenticated,
		currentUser: () => authStore.user,
		fetchAccountAccess,
		administrationBrowserRoute: (key) => (isDesktopHost() ? `/auth/browser?returnTo=${key}` : `/accounts/browser/${key}/`),
		fetchAccountRecord: () => apiClient.GET('/api/accounts/me/') as Promise<{ data?: AccountRecord }>,
		hasUnpresentedInvitation: () => referralInvitationStorage.hasUnpresentedInvitation(),
		hydrateDictationPreferences: (record) => dictationPreferences.hydrate(record),
		syncLanguage: (language) => localeStore.syncFromServer(language),
		fetchNotices: () => apiClient.GET('/api/notices/'),
		fetchLegalStatus: () => apiClient.GET('/api/legal/status/'),
		redirect: (status, location) => redirect(status, location),
		kept
	});
