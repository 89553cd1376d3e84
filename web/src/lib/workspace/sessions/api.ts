// Service calls of the current path's sessions. Each answers as the API client does (`data`,
// `error`, `response`), so the caller keeps its own reading of a failure.
import { apiClient } from '$lib/api/client';
import type { components } from '$lib/api/schema';

export type SessionReportPatch = components['schemas']['SessionReportPatch'];

export interface SessionListQuery {
	/** One patient's sessions; every session when absent. */
	patient?: string;
	page?: number;
	pageSize: number;
}

export const sessionsApi = {
	get: (uuid: string) => apiClient.GET('/api/v3/sessions/{session_uuid}/', { params: { path: { session_uuid: uuid } } }),
	list: ({ patient, page, pageSize }: SessionListQuery, signal?: AbortSignal) =>
		apiClient.GET('/api/v3/sessions/', {
			params: {
				query: {
					...(patient !== undefined ? { patient } : {}),
					...(page !== undefined ? { page: String(page) } : {}),
					page_size: String(pageSize)
				}
			},
			signal
		}),
	create: (patientUuid: string) => apiClient.POST('/api/v3/sessions/', { body: { patient_uuid: patientUuid } }),
	remove: (uuid: string) => apiClient.DELETE('/api/v3/sessions/{session_uuid}/', { params: { path: { session_uuid: uuid } } }),
	saveNotes: (uuid: string, content: string) =>
		apiClient.PATCH('/api/v3/sessions/{session_uuid}/notes/', { params: { path: { session_uuid: uuid } }, body: { content } }),
	saveTitle: (uuid: string, title: string) =>
		apiClient.PATCH('/api/v3/sessions/{session_uuid}/title/', { params: { path: { session_uuid: uuid } }, body: { title } }),
	saveReport: (uuid: string, fields: SessionReportPatch) =>
		apiClient.PATCH('/api/v3/sessions/{session_uuid}/report/', { params: { path: { session_uuid: uuid } }, body: fields }),
	generateReport: (uuid: string) =>
		apiClient.POST('/api/v3/sessions/{session_uuid}/generate-report/', { params: { path: { session_uuid: uuid } } })
};
