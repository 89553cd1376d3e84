import { redirect } from '@sveltejs/kit';
import { authStore } from '$lib/auth/store.svelte';

// The start page leads to the dashboard. Signed out, it leads straight to the sign-in page
// rather than through the dashboard, whose modules the sign-in page does not need. The
// session read is the one the start-up began; a read that fails goes the dashboard's way,
// which tells the user.
export const load = async () => {
	let signedOut = false;
	try {
		await authStore.checkSession();
		signedOut = !authStore.isAuthenticated;
	} catch {
		signedOut = false;
	}
	redirect(307, signedOut ? '/auth/login' : '/dashboard');
};
