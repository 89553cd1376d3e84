// Service calls of the legacy path's sessions and the session page's patient picker. Each
// answers as the API client does (`data`, `error`, `response`), so the caller keeps its own
// reading of a failure.
import { apiClient } from '$lib/api/client';
import type { components } from '$lib/api/schema';

export type LegacySummaryPatch = components['schemas']['LegacySessionSummaryPatch'];

const session = (uuid: string) => ({ params: { path: { session_uuid: uuid } } });

export const legacySessionsApi = {
	get: (uuid: string) => apiClient.GET('/api/sessions/{session_uuid}/', session(uuid)),
	remove: (uuid: string) => apiClient.DELETE('/api/sessions/{session_uuid}/', session(uuid)),
	saveNotes: (uuid: string, content: string) =>
		apiClient.PATCH('/api/sessions/{session_uuid}/notes/', { ...session(uuid), body: { content } }),
	saveSummary: (uuid: string, fields: LegacySummaryPatch) =>
		apiClient.PATCH('/api/sessions/{session_uuid}/summary/', { ...session(uuid), body: fields }),
	saveNextTopics: (uuid: string, content: string) =>
		apiClient.PATCH('/api/sessions/{session_uuid}/next-topics/', { ...session(uuid), body: { content } }),
	/** null unassigns the patient. */
	assignPatient: (uuid: string, patientUuid: string | null) =>
		apiClient.PATCH('/api/sessions/{session_uuid}/patient/', { ...session(uuid), body: { patient_uuid: patientUuid } }),
	/** Adds the session to the patient's record. */
	validate: (uuid: string) => apiClient.POST('/api/sessions/{session_uuid}/validate/', session(uuid)),
	/** Empty search: the whole list. */
	pickerPatients: (search: string, signal?: AbortSignal) =>
		apiClient.GET('/api/patients/picker/', { params: { query: search ? { search } : {} }, signal })
};
