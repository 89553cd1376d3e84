import { apiClient } from '$lib/api/client';
import { m } from '$lib/i18n';
import { failLoad, requirePage } from '$lib/workspace/load';
import type { PageLoad } from './$types';

export const _SESSIONS_PAGE_SIZE = 25;

export const load: PageLoad = async ({ url, fetch, parent }) => {
	await parent();
	const page = requirePage(url);
	const answer = await apiClient.GET('/api/v3/sessions/', {
		params: { query: { page: String(page), page_size: String(_SESSIONS_PAGE_SIZE) } },
		fetch
	});
	if (!answer.data) failLoad(answer, m.sessions_load_failed());
	return { sessions: answer.data, page };
};
