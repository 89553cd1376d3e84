// Service calls of the notices.
import { apiClient } from '$lib/api/client';

export const noticesApi = {
	/** The status of the answer, and the service's message when it sent one. */
	async snoozeAlert(id: string): Promise<{ status: number; message?: string }> {
		const { response, error } = await apiClient.POST('/api/notices/alerts/{alert_id}/snooze/', { params: { path: { alert_id: id } } });
		const message =
			error && typeof error === 'object' && 'message' in error && typeof error.message === 'string' ? error.message : undefined;
		return { status: response.status, message };
	}
};
