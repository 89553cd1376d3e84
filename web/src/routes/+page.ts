import { redirect } from '@sveltejs/kit';
import { preloadCode } from '$app/navigation';
import { authStore } from '$lib/auth/store.svelte';
import { getSessionToken, loadSessionToken } from '$lib/credentials/session-token';
import { isDesktopShell } from '$lib/env';

// The start page leads to the dashboard. Signed out, it leads straight to the sign-in page
// rather than through the dashboard, whose modules the sign-in page does not need. The
// session read is the one the start-up began; a read that fails goes the dashboard's way,
// which tells the user. While the session is read, the code of the page it most likely leads
// to loads beside it: in the desktop app, the dashboard's when a session is stored, else the
// sign-in page's.
export const load = async () => {
	if (isDesktopShell())
		loadSessionToken()
			.then(() => preloadCode(getSessionToken() ? '/dashboard' : '/auth/login'))
			.catch(() => undefined);
	let signedOut = false;
	try {
		await authStore.checkSession();
		signedOut = !authStore.isAuthenticated;
	} catch {
		signedOut = false;
	}
	redirect(307, signedOut ? '/auth/login' : '/dashboard');
};
