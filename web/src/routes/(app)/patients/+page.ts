import { apiClient } from '$lib/api/client';
import { m } from '$lib/i18n';
import { failLoad, requirePage } from '$lib/workspace/load';
import type { PageLoad } from './$types';

export const _PATIENTS_PAGE_SIZE = 12;

export const load: PageLoad = async ({ url, fetch, parent }) => {
	// The layout's gate (session, account) comes first: no request leaves without a session.
	await parent();
	const page = requirePage(url);
	const search = (url.searchParams.get('search') ?? '').trim();
	const answer = await apiClient.GET('/api/patients/', {
		params: { query: { page: String(page), page_size: String(_PATIENTS_PAGE_SIZE), ...(search ? { search } : {}) } },
		fetch
	});
	if (!answer.data) failLoad(answer, m.patients_load_failed());
	return { patients: answer.data, page, search };
};
