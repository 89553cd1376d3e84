import { error } from '@sveltejs/kit';
import { apiClient } from '$lib/api/client';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params, fetch }) => {
	const {
		data,
		error: failure,
		response
	} = await apiClient.GET('/api/v3/sessions/{session_uuid}/', { params: { path: { session_uuid: params.uuid } }, fetch });
	if (!data)
		error(
			response.status >= 400 ? response.status : 500,
			(failure as { message?: string } | undefined)?.message ?? 'Failed to load session'
		);
	return { session: data };
};
