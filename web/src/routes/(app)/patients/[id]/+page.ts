import { apiClient } from '$lib/api/client';
import { m } from '$lib/i18n';
import { failLoad } from '$lib/workspace/load';
import { sessionsApi } from '$lib/workspace/sessions/api';
import { EarlyRead } from '$lib/workspace/sessions/early-read';
import { shownRecord } from '$lib/workspace/patients/record/shown-record';
import { STRIP_PAGE_SIZE } from '$lib/workspace/patients/sessions-strip.svelte';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params, fetch, parent }) => {
	await parent();
	const [patient, sessions] = await Promise.allSettled([
		apiClient.GET('/api/patients/{uuid}/', { params: { path: { uuid: params.id } }, fetch }),
		apiClient.GET('/api/v3/sessions/', { params: { query: { patient: params.id, page_size: String(STRIP_PAGE_SIZE) } }, fetch })
	]);
	if (patient.status === 'rejected') failLoad({}, m.record_load_failed());
	if (!patient.value.data) failLoad(patient.value, m.record_load_failed());
	const firstSessions = sessions.status === 'fulfilled' && sessions.value.data ? sessions.value.data : null;
	// The first session is the one selected: its report is read now, beside the page's rendering,
	// rather than once the page has mounted its panel.
	const first = shownRecord.is(params.id) ? undefined : firstSessions?.results[0]?.uuid;
	const firstReport = first ? new EarlyRead(first, sessionsApi.get(first)) : null;
	return { patient: patient.value.data, firstSessions, firstReport };
};
