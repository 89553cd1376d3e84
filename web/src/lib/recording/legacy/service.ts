// The service's recording resources of the legacy path, as the engine and the outbox use them.
// Every call resolves to the answer's data or throws: a RecordingServiceError for an error
// answer (with its code), the fetch error itself when no answer arrived.
import { apiClient, type paths } from '$lib/api/client';
import type { components } from '$lib/api/schema';

/** A recording as the service describes it; the fields it adds are kept as they come. */
export type LegacyRecording = components['schemas']['LegacyRecording'] & { [key: string]: unknown };

export interface HeartbeatAnswer {
	recording: LegacyRecording;
	should_continue: boolean;
}

type Recording = '/api/recordings/{recording_uuid}';
type JsonBody<P extends keyof paths> = paths[P] extends { post: { requestBody?: { content: { 'application/json': infer B } } } }
	? B
	: never;

export type StopManifest = JsonBody<`${Recording}/stop/`>;

/** The service refused for good: retrying cannot help. */
export class TerminalSegmentRecoveryError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'TerminalSegmentRecoveryError';
	}
}

/** An error answer of the service. */
export class RecordingServiceError extends Error {
	readonly status: number;
	readonly code: string | undefined;
	constructor(message: string, status: number, code: string | undefined) {
		super(message);
		this.name = 'RecordingServiceError';
		this.status = status;
		this.code = code;
	}
}

/** Phrases that mean the service no longer takes segments of the recording. */
export const SEGMENT_TERMINAL_PHRASES = Object.freeze([
	'audio_segment_manifest_closed',
	'recording_already_finalized',
	'recording_not_accepting_segments',
	'not accepting audio segments'
]);
/** For the stop request and the stop manifest, a closed recovery window is final too. */
export const STOP_TERMINAL_PHRASES = Object.freeze([...SEGMENT_TERMINAL_PHRASES, 'not recoverable', 'recovery window expired']);

export interface LegacyRecordingService {
	create(sessionUuid: string, headers: { idempotencyKey: string; clientInstanceId: string }): Promise<LegacyRecording>;
	confirm(recordingUuid: string, clientInstanceId: string): Promise<LegacyRecording>;
	heartbeat(recordingUuid: string, clientInstanceId: string): Promise<HeartbeatAnswer>;
	stopRequest(recordingUuid: string, clientInstanceId: string): Promise<LegacyRecording | undefined>;
	stop(recordingUuid: string, manifest: StopManifest): Promise<LegacyRecording>;
	cancel(recordingUuid: string, clientInstanceId: string): Promise<LegacyRecording>;
}

function text(value: unknown, key: string): string | undefined {
	const field = value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
	return typeof field === 'string' && field ? field : undefined;
}

interface AnswerOptions {
	fallback: string;
	terminal?: readonly string[];
	/** The answer must be a non-empty object. */
	requireBody?: boolean;
}

// The data of one call of the generated client, or the error it answered.
async function answer<T>(call: Promise<{ data?: unknown; error?: unknown; response: Response }>, options: AnswerOptions): Promise<T> {
	const { data, error, response } = await call;
	if (!response.ok || error !== undefined) {
		const message = text(error, 'message') ?? text(error, 'detail') ?? text(error, 'code') ?? options.fallback;
		if (options.terminal?.some((phrase) => message.includes(phrase))) throw new TerminalSegmentRecoveryError(message);
		throw new RecordingServiceError(message, response.status, text(error, 'code'));
	}
	if (options.requireBody && (!data || typeof data !== 'object'))
		throw new RecordingServiceError(options.fallback, response.status, undefined);
	return data as T;
}

const onRecording = (recording_uuid: string) => ({ params: { path: { recording_uuid } } });

export const legacyRecordingService: LegacyRecordingService = {
	create: (session_uuid, { idempotencyKey, clientInstanceId }) =>
		answer(
			apiClient.POST('/api/sessions/{session_uuid}/recordings/', {
				params: { path: { session_uuid }, header: { 'Idempotency-Key': idempotencyKey, 'X-Client-Instance-Id': clientInstanceId } }
			}),
			{ fallback: 'Recording creation failed.', requireBody: true }
		),
	confirm: (id, client_instance_id) =>
		answer(apiClient.POST('/api/recordings/{recording_uuid}/confirm/', { ...onRecording(id), body: { client_instance_id } }), {
			fallback: 'Recording confirmation failed.',
			requireBody: true
		}),
	heartbeat: (id, client_instance_id) =>
		answer(apiClient.POST('/api/recordings/{recording_uuid}/heartbeat/', { ...onRecording(id), body: { client_instance_id } }), {
			fallback: 'Recording heartbeat failed.',
			requireBody: true
		}),
	stopRequest: (id, client_instance_id) =>
		answer(apiClient.POST('/api/recordings/{recording_uuid}/stop-request/', { ...onRecording(id), body: { client_instance_id } }), {
			fallback: 'Recording stop request failed.',
			terminal: STOP_TERMINAL_PHRASES
		}),
	stop: (id, manifest) =>
		answer(apiClient.POST('/api/recordings/{recording_uuid}/stop/', { ...onRecording(id), body: manifest }), {
			fallback: 'Recording stop manifest failed.',
			terminal: STOP_TERMINAL_PHRASES,
			requireBody: true
		}),
	cancel: (id, client_instance_id) =>
		answer(apiClient.POST('/api/recordings/{recording_uuid}/cancel/', { ...onRecording(id), body: { client_instance_id } }), {
			fallback: 'Recording cancel failed.',
			requireBody: true
		})
};

// ---- Segments: what the page uploads by itself ----

export type SegmentMetadata = JsonBody<`${Recording}/segments/complete/`>;
/** Where one segment's audio goes: a presigned target, its method and exactly the headers to send. */
export type UploadTarget = paths[`${Recording}/segments/upload-url/`]['post']['responses'][200]['content']['application/json'];

export interface SegmentManifestStatus {
	confirmed_segment_indexes: number[];
	confirmed_segment_count: number;
	audio_segments_closed_at: string | null;
	recording_status: string;
	[key: string]: unknown;
}

export type PresignedPut = (
	url: string,
	init: { method: string; headers: Record<string, string>; body: ArrayBuffer }
) => Promise<{ ok: boolean; status: number }>;

/** The presigned target gets exactly the named headers, and no cookies. */
const defaultPut: PresignedPut = (url, init) =>
	fetch(url, { method: init.method, headers: init.headers, body: init.body, credentials: 'omit' });

export interface LegacySegmentService {
	uploadUrl(recordingUuid: string, metadata: SegmentMetadata): Promise<UploadTarget>;
	putBytes(target: UploadTarget, bytes: ArrayBuffer): Promise<void>;
	complete(recordingUuid: string, metadata: SegmentMetadata): Promise<unknown>;
	status(recordingUuid: string): Promise<SegmentManifestStatus>;
}

export function createLegacySegmentService(put: PresignedPut = defaultPut): LegacySegmentService {
	return {
		uploadUrl: (recording_uuid, metadata) =>
			answer<UploadTarget>(
				apiClient.POST('/api/recordings/{recording_uuid}/segments/upload-url/', { ...onRecording(recording_uuid), body: metadata }),
				{
					fallback: 'Audio segment upload URL creation failed.',
					terminal: SEGMENT_TERMINAL_PHRASES,
					requireBody: true
				}
			).then((target) => {
				if (typeof target.upload_url !== 'string' || !target.upload_url)
					throw new RecordingServiceError('Audio segment upload URL creation failed.', 200, undefined);
				return { upload_url: target.upload_url, method: target.method || 'PUT', headers: { ...(target.headers ?? {}) } };
			}),
		async putBytes(target, bytes) {
			const sent = await put(target.upload_url, { method: target.method, headers: { ...target.headers }, body: bytes });
			if (!sent.ok) throw new Error(`Audio segment S3 upload failed with ${sent.status}.`);
		},
		complete: (recording_uuid, metadata) =>
			answer(apiClient.POST('/api/recordings/{recording_uuid}/segments/complete/', { ...onRecording(recording_uuid), body: metadata }), {
				fallback: 'Audio segment completion failed.',
				terminal: SEGMENT_TERMINAL_PHRASES
			}),
		async status(recording_uuid) {
			const { data, error, response } = await apiClient.GET(
				'/api/recordings/{recording_uuid}/segments/status/',
				onRecording(recording_uuid)
			);
			if (!response.ok || error !== undefined || !data || typeof data !== 'object') {
				throw new RecordingServiceError(
					text(error, 'message') ?? text(error, 'detail') ?? 'Audio segment manifest status failed.',
					response.status,
					text(error, 'code')
				);
			}
			const answer = data as Partial<SegmentManifestStatus>;
			return {
				...answer,
				confirmed_segment_indexes: Array.isArray(answer.confirmed_segment_indexes)
					? answer.confirmed_segment_indexes.filter((i) => Number.isSafeInteger(i))
					: [],
				confirmed_segment_count: typeof answer.confirmed_segment_count === 'number' ? answer.confirmed_segment_count : 0,
				audio_segments_closed_at: answer.audio_segments_closed_at ?? null,
				recording_status: typeof answer.recording_status === 'string' ? answer.recording_status : ''
			};
		}
	};
}

export const legacySegmentService: LegacySegmentService = createLegacySegmentService();
