// The service's recording resources of the earlier path, as the engine and the outbox use them.
// Every call resolves to the answer's data or throws: a RecordingServiceError for an error
// answer (with its code), the fetch error itself when no answer arrived.
import { apiClient } from '$lib/api/client';

export interface LegacyRecording {
	uuid: string;
	status: string;
	lease_expires_at?: string | null;
	last_heartbeat_at?: string | null;
	confirmed_at?: string | null;
	started_at?: string | null;
	lease_state?: string | null;
	[key: string]: unknown;
}

export interface HeartbeatAnswer {
	recording: LegacyRecording;
	should_continue: boolean;
}

export interface StopManifest {
	client_instance_id: string;
	segment_count: number;
	capture_closed_at: string;
}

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
export const SEGMENT_TERMINAL_PHRASES = Object.freeze(['audio_segment_manifest_closed', 'recording_already_finalized', 'recording_not_accepting_segments', 'not accepting audio segments']);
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

type Post = (
	path: string,
	init: { params: { path: Record<string, string> }; body?: unknown; headers?: Record<string, string> }
) => Promise<{ data?: unknown; error?: unknown; response: Response }>;

function text(value: unknown, key: string): string | undefined {
	const field = value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
	return typeof field === 'string' && field ? field : undefined;
}

interface PostOptions {
	fallback: string;
	terminal?: readonly string[];
	headers?: Record<string, string>;
	/** The answer must be a non-empty object. */
	requireBody?: boolean;
}

async function post<T>(path: string, params: Record<string, string>, body: unknown, options: PostOptions): Promise<T> {
	const { data, error, response } = await (apiClient.POST as unknown as Post)(path, { params: { path: params }, body, headers: options.headers });
	if (!response.ok || error !== undefined) {
		const message = text(error, 'message') ?? text(error, 'detail') ?? text(error, 'code') ?? options.fallback;
		if (options.terminal?.some((phrase) => message.includes(phrase))) throw new TerminalSegmentRecoveryError(message);
		throw new RecordingServiceError(message, response.status, text(error, 'code'));
	}
	if (options.requireBody && (!data || typeof data !== 'object')) throw new RecordingServiceError(options.fallback, response.status, undefined);
	return data as T;
}

export const legacyRecordingService: LegacyRecordingService = {
	create: (session_uuid, { idempotencyKey, clientInstanceId }) =>
		post('/api/sessions/{session_uuid}/recordings/', { session_uuid }, undefined, {
			fallback: 'Recording creation failed.',
			headers: { 'Idempotency-Key': idempotencyKey, 'X-Client-Instance-Id': clientInstanceId },
			requireBody: true
		}),
	confirm: (recording_uuid, client_instance_id) =>
		post('/api/recordings/{recording_uuid}/confirm/', { recording_uuid }, { client_instance_id }, { fallback: 'Recording confirmation failed.', requireBody: true }),
	heartbeat: (recording_uuid, client_instance_id) =>
		post('/api/recordings/{recording_uuid}/heartbeat/', { recording_uuid }, { client_instance_id }, { fallback: 'Recording heartbeat failed.', requireBody: true }),
	stopRequest: (recording_uuid, client_instance_id) =>
		post('/api/recordings/{recording_uuid}/stop-request/', { recording_uuid }, { client_instance_id }, { fallback: 'Recording stop request failed.', terminal: STOP_TERMINAL_PHRASES }),
	stop: (recording_uuid, manifest) =>
		post('/api/recordings/{recording_uuid}/stop/', { recording_uuid }, manifest, { fallback: 'Recording stop manifest failed.', terminal: STOP_TERMINAL_PHRASES, requireBody: true }),
	cancel: (recording_uuid, client_instance_id) =>
		post('/api/recordings/{recording_uuid}/cancel/', { recording_uuid }, { client_instance_id }, { fallback: 'Recording cancel failed.', requireBody: true })
};
