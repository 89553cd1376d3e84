// Service calls of the patients and their records. Each answers as the API client does
// (`data`, `error`, `response`), so the caller keeps its own reading of a failure.
import { apiClient } from '$lib/api/client';
import type { PatientCreateBody, PatientInfoPatch } from './patient-body';

export interface PatientListQuery {
	page: number;
	pageSize: number;
	/** Empty: every patient. */
	search?: string;
}

export const patientsApi = {
	get: (uuid: string) => apiClient.GET('/api/patients/{uuid}/', { params: { path: { uuid } } }),
	list: ({ page, pageSize, search }: PatientListQuery, signal?: AbortSignal) =>
		apiClient.GET('/api/patients/', {
			params: { query: { page: String(page), page_size: String(pageSize), ...(search ? { search } : {}) } },
			signal
		}),
	create: (body: PatientCreateBody) => apiClient.POST('/api/patients/', { body }),
	update: (uuid: string, body: PatientInfoPatch) => apiClient.PATCH('/api/patients/{uuid}/info/', { params: { path: { uuid } }, body }),
	remove: (uuid: string) => apiClient.DELETE('/api/patients/{uuid}/', { params: { path: { uuid } } }),
	/** The context the service keeps about the patient, read-only here. */
	context: (uuid: string) => apiClient.GET('/api/patients/{uuid}/context/', { params: { path: { uuid } } })
};
