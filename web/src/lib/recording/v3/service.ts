// The recording resources of the service, as both recording halves of the page reach them.
// Every call resolves to an outcome; a request that never got an answer says so, so callers
// can tell "offline" from "refused".
import { apiClient, type paths } from '$lib/api/client';
import type { components } from '$lib/api/schema';

export interface ServiceOutcome<T = unknown> {
	ok: boolean;
	/** The HTTP status; 0 when no answer arrived. */
	status: number;
	data: T | undefined;
	/** The error body's `code` and `message`, when it had them. */
	code: string | undefined;
	message: string | undefined;
	/** Set when the request failed without an answer. */
	networkError: unknown;
}

type Recordings = '/api/v3/recordings/{recording_uuid}';
type JsonBody<P extends keyof paths> = paths[P] extends { post: { requestBody?: { content: { 'application/json': infer B } } } }
	? B
	: never;

/** Where one segment's audio goes: a presigned target, its method and exactly the headers to send. */
export type UploadTarget = paths[`${Recordings}/segments/upload-url/`]['post']['responses'][200]['content']['application/json'];
export type SegmentMetadata = components['schemas']['RecordingSegmentMetadata'];
export type IncidentBody = JsonBody<`${Recordings}/incidents/`>;

/** What the recorder and the browser delivery ask of the service. */
export interface RecordingService {
	declare(sessionUuid: string, body: JsonBody<'/api/v3/sessions/{session_uuid}/recordings/'>): Promise<ServiceOutcome>;
	incident(recordingId: string, body: IncidentBody): Promise<ServiceOutcome>;
	cancel(recordingId: string, body: JsonBody<`${Recordings}/cancel/`>): Promise<ServiceOutcome<{ status?: string }>>;
	stop(recordingId: string, body: JsonBody<`${Recordings}/stop/`>): Promise<ServiceOutcome<{ status?: string }>>;
	heartbeat(recordingId: string, body: JsonBody<`${Recordings}/heartbeat/`>): Promise<ServiceOutcome<{ status?: string }>>;
	uploadUrl(recordingId: string, body: SegmentMetadata): Promise<ServiceOutcome<UploadTarget>>;
	complete(recordingId: string, body: SegmentMetadata): Promise<ServiceOutcome>;
}

function textField(value: unknown, key: string): string | undefined {
	const field = value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
	return typeof field === 'string' ? field : undefined;
}

// One call of the generated client as an outcome: the answer, or that none arrived.
async function outcome<T>(call: () => Promise<{ data?: T; error?: unknown; response: Response }>): Promise<ServiceOutcome<T>> {
	try {
		const { data, error, response } = await call();
		return {
			ok: response.ok && error === undefined,
			status: response.status,
			data,
			code: textField(error, 'code'),
			message: textField(error, 'message') ?? textField(error, 'detail'),
			networkError: undefined
		};
	} catch (networkError) {
		return { ok: false, status: 0, data: undefined, code: undefined, message: undefined, networkError };
	}
}

const onRecording = (recording_uuid: string) => ({ params: { path: { recording_uuid } } });

export const recordingService: RecordingService = {
	declare: (session_uuid, body) =>
		outcome(() => apiClient.POST('/api/v3/sessions/{session_uuid}/recordings/', { params: { path: { session_uuid } }, body })),
	incident: (id, body) => outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/incidents/', { ...onRecording(id), body })),
	cancel: (id, body) => outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/cancel/', { ...onRecording(id), body })),
	stop: (id, body) => outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/stop/', { ...onRecording(id), body })),
	heartbeat: (id, body) => outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/heartbeat/', { ...onRecording(id), body })),
	uploadUrl: (id, body) =>
		outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/segments/upload-url/', { ...onRecording(id), body })),
	complete: (id, body) =>
		outcome(() => apiClient.POST('/api/v3/recordings/{recording_uuid}/segments/complete/', { ...onRecording(id), body }))
};

/** Incident reports are sent once; a refusal or a failure is only written to the console. */
export async function reportRecordingIncident(
	service: RecordingService,
	recordingId: string,
	incident: { source: 'tauri' | 'browser'; code: string; details?: Record<string, string> }
): Promise<void> {
	// Detail keys go out in ascending order so two reports of the same incident read alike.
	const details: Record<string, string> = {};
	for (const key of Object.keys(incident.details ?? {}).sort()) details[key] = String(incident.details![key]);
	const outcome = await service.incident(recordingId, {
		source: incident.source,
		code: incident.code,
		occurred_at: new Date().toISOString(),
		details
	});
	if (outcome.networkError !== undefined) console.warn('[audio-v3] recording incident report failed:', outcome.networkError);
	else if (!outcome.ok) console.warn('[audio-v3] recording incident rejected:', outcome.status, outcome.code ?? '');
}
