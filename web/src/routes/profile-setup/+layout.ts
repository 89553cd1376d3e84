import { redirect } from '@sveltejs/kit';
import { authStore } from '$lib/auth/store.svelte';

// Only a signed-in account sets its profile up.
export const load = async () => {
	await authStore.checkSession();
	if (!authStore.isAuthenticated) redirect(302, '/auth/login');
};
