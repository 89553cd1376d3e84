import { redirect } from '@sveltejs/kit';
import { preloadCode } from '$app/navigation';
import { authStore } from '$lib/auth/store.svelte';
import { whenUnlockPromptShows } from '$lib/credentials/keyring-wait.svelte';
import { getSessionToken, loadSessionToken, SessionCredentialStorageError } from '$lib/credentials/session-token';
import { isDesktopShell } from '$lib/env';

// The start page leads to the dashboard. Signed out, it leads straight to the sign-in page
// rather than through the dashboard, whose modules the sign-in page does not need. The
// session read is the one the start-up began; a read that fails for another reason than the
// keyring goes the dashboard's way, which tells the user. While the session is read, the code of the page it most likely leads
// to loads beside it: in the desktop app, the dashboard's when a session is stored, else the
// sign-in page's.
export const load = async () => {
	if (isDesktopShell())
		loadSessionToken()
			.then(() => preloadCode(getSessionToken() ? '/dashboard' : '/auth/login'))
			.catch(() => undefined);
	redirect(307, await startTarget());
};

// A keyring that cannot give the session (locked, absent) or waits on the desktop's unlock
// prompt is told on the sign-in page, which goes on to the dashboard once the keyring answers.
async function startTarget(): Promise<string> {
	try {
		const prompt = isDesktopShell() ? whenUnlockPromptShows().then(() => 'prompt' as const) : new Promise<never>(() => {});
		const outcome = await Promise.race([authStore.checkSession().then(() => 'checked' as const), prompt]);
		return outcome === 'prompt' || !authStore.isAuthenticated ? '/auth/login' : '/dashboard';
	} catch (error) {
		return error instanceof SessionCredentialStorageError ? '/auth/login' : '/dashboard';
	}
}
