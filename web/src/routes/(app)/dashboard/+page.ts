import { error } from '@sveltejs/kit';
import { apiClient } from '$lib/api/client';
import { m } from '$lib/i18n';
import { failLoad } from '$lib/workspace/load';
import type { PageLoad } from './$types';

export const _DASHBOARD_DEPENDENCY = 'app:dashboard';

export const load: PageLoad = async ({ fetch, depends, parent }) => {
	depends(_DASHBOARD_DEPENDENCY);
	await parent();
	const [summary, recent] = await Promise.allSettled([
		apiClient.GET('/api/v3/sessions/dashboard-summary/', { fetch }),
		apiClient.GET('/api/v3/sessions/', { params: { query: { page_size: '5' } }, fetch })
	]);
	if (summary.status === 'rejected') error(503, m.dashboard_load_failed());
	if (!summary.value.data) failLoad(summary.value, m.dashboard_load_failed());
	const recentSessions = recent.status === 'fulfilled' && recent.value.data ? recent.value.data.results : null;
	return { summary: summary.value.data, recentSessions };
};
