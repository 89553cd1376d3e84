// The recording resources of the service, as both recording halves of the page reach them.
// Every call resolves to an outcome; a request that never got an answer says so, so callers
// can tell "offline" from "refused".
import { apiClient, type paths } from '$lib/api/client';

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

export interface UploadTarget {
	upload_url: string;
	method: string;
	headers: Record<string, string>;
}

export interface SegmentMetadata {
	client_instance_id: string;
	segment_index: number;
	byte_size: number;
	checksum_sha256: string;
}

export interface IncidentBody {
	source: 'tauri' | 'browser';
	code: string;
	occurred_at: string;
	details: Record<string, string>;
}

/** What the recorder and the browser delivery ask of the service. */
export interface RecordingService {
	declare(sessionUuid: string, body: { recording_uuid: string; client_instance_id: string }): Promise<ServiceOutcome>;
	incident(recordingId: string, body: IncidentBody): Promise<ServiceOutcome>;
	cancel(recordingId: string, body: { client_instance_id: string }): Promise<ServiceOutcome<{ status?: string }>>;
	stop(recordingId: string, body: { client_instance_id: string; segment_count: number }): Promise<ServiceOutcome<{ status?: string }>>;
	heartbeat(recordingId: string, body: { client_instance_id: string }): Promise<ServiceOutcome<{ status?: string }>>;
	uploadUrl(recordingId: string, body: SegmentMetadata): Promise<ServiceOutcome<UploadTarget>>;
	complete(recordingId: string, body: SegmentMetadata): Promise<ServiceOutcome>;
}

function textField(value: unknown, key: string): string | undefined {
	const field = value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
	return typeof field === 'string' ? field : undefined;
}

// The recording resources of the API description; every call below names one of them.
type RecordingPath = Extract<keyof paths, `/api/v3/sessions/{session_uuid}/recordings/` | `/api/v3/recordings/${string}`>;

type Post = (path: RecordingPath, init: { params: { path: Record<string, string> }; body: unknown }) => Promise<{ data?: unknown; error?: unknown; response: Response }>;

async function post<T>(path: RecordingPath, params: Record<string, string>, body: unknown): Promise<ServiceOutcome<T>> {
	try {
		const { data, error, response } = await (apiClient.POST as unknown as Post)(path, { params: { path: params }, body });
		return {
			ok: response.ok && error === undefined,
			status: response.status,
			data: data as T | undefined,
			code: textField(error, 'code'),
			message: textField(error, 'message') ?? textField(error, 'detail'),
			networkError: undefined
		};
	} catch (networkError) {
		return { ok: false, status: 0, data: undefined, code: undefined, message: undefined, networkError };
	}
}

export const recordingService: RecordingService = {
	declare: (session_uuid, body) => post('/api/v3/sessions/{session_uuid}/recordings/', { session_uuid }, body),
	incident: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/incidents/', { recording_uuid }, body),
	cancel: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/cancel/', { recording_uuid }, body),
	stop: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/stop/', { recording_uuid }, body),
	heartbeat: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/heartbeat/', { recording_uuid }, body),
	uploadUrl: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/segments/upload-url/', { recording_uuid }, body),
	complete: (recording_uuid, body) => post('/api/v3/recordings/{recording_uuid}/segments/complete/', { recording_uuid }, body)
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
	const outcome = await service.incident(recordingId, { source: incident.source, code: incident.code, occurred_at: new Date().toISOString(), details });
	if (outcome.networkError !== undefined) console.warn('[audio-v3] recording incident report failed:', outcome.networkError);
	else if (!outcome.ok) console.warn('[audio-v3] recording incident rejected:', outcome.status, outcome.code ?? '');
}
