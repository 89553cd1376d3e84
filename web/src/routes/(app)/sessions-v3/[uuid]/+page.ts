import { apiClient } from '$lib/api/client';
import { m } from '$lib/i18n';
import { failLoad } from '$lib/workspace/load';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params, fetch, parent }) => {
	const layout = await parent();
	const answer = await apiClient
		.GET('/api/v3/sessions/{session_uuid}/', { params: { path: { session_uuid: params.uuid } }, fetch })
		.catch(() => null);
	if (!answer?.data) failLoad(answer ?? {}, m.session_load_failed());
	return { session: answer.data, profession: layout.profession };
};
