// Creating a session of the current path for a patient.
import { sessionsApi } from './api';

/** The new session's page, or null when the service gave no session. */
export async function createSessionFor(patientUuid: string): Promise<string | null> {
	const answer = await sessionsApi.create(patientUuid);
	return answer.data ? `/sessions-v3/${answer.data.uuid}` : null;
}
