// Creating a session of the current path for a patient.
import { apiClient } from '$lib/api/client';

/** The new session's page, or null when the service gave no session. */
export async function createSessionFor(patientUuid: string): Promise<string | null> {
	const answer = await apiClient.POST('/api/v3/sessions/', { body: { patient_uuid: patientUuid } });
	return answer.data ? `/sessions-v3/${answer.data.uuid}` : null;
}
