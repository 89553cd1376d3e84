import { redirect } from '@sveltejs/kit';
import { startBootReads } from '$lib/auth/boot-reads';
import { DESKTOP_UPGRADE_ROUTE, desktopVersionRedirect } from '$lib/desktop/version-policy';

// Client-side rendering only: the boot page answers every path.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';

// The desktop version gate: below the service's floor every page leads to the upgrade page.
// Reads only the path, so query changes do not ask again. The first page's other reads start
// beside it rather than after it.
export const load = async ({ url, fetch }) => {
	if (url.pathname !== DESKTOP_UPGRADE_ROUTE) startBootReads();
	const target = await desktopVersionRedirect(url.pathname, fetch);
	if (target) redirect(307, target);
};
