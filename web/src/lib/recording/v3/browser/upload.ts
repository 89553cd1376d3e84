// Sends one stored segment to the service: ask for an upload URL, send the audio there with
// exactly the headers named, confirm it, then forget it locally.
import { sleep } from '../engine';
import type { RecordingService, SegmentMetadata } from '../service';
import type { PendingSegment, PendingStore } from './store';
import { WAV_HEADER_BYTES } from './wav-segmenter';
import { sha256Hex } from '../../shared/sha256';

export const UPLOAD_ATTEMPTS = 4;
export const UPLOAD_FIRST_WAIT_MS = 300;
export const SEGMENTS_CLOSED = 'recording_segments_closed';

/** The service no longer takes segments of this recording; retrying cannot help. */
export class TerminalSegmentError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'TerminalSegmentError';
	}
}

export type PutFunction = (
	url: string,
	init: { method: string; headers: Record<string, string>; body: Uint8Array }
) => Promise<{ ok: boolean; status: number }>;

const defaultPut: PutFunction = (url, init) =>
	fetch(url, { method: init.method, headers: init.headers, body: init.body as BodyInit, credentials: 'omit' });

export interface UploadDependencies {
	service: RecordingService;
	store: PendingStore;
	put?: PutFunction;
}

function attemptError(outcome: { code?: string; message?: string }): Error {
	const message = outcome.message ?? 'Segment upload failed.';
	return outcome.code === SEGMENTS_CLOSED ? new TerminalSegmentError(message) : new Error(message);
}

async function uploadOnce(deps: UploadDependencies, recordingId: string, metadata: SegmentMetadata, pcm: Uint8Array): Promise<void> {
	const target = await deps.service.uploadUrl(recordingId, metadata);
	if (!target.ok || !target.data?.upload_url) throw attemptError(target);
	const put = deps.put ?? defaultPut;
	const sent = await put(target.data.upload_url, {
		method: target.data.method || 'PUT',
		headers: { ...(target.data.headers ?? {}) },
		body: pcm
	});
	if (!sent.ok) throw new Error(`Segment S3 PUT failed with ${sent.status}.`);
	const completed = await deps.service.complete(recordingId, metadata);
	if (!completed.ok) throw attemptError(completed);
}

/** Uploads and confirms one segment, then deletes it locally. Up to 4 attempts. */
export async function uploadSegment(
	deps: UploadDependencies,
	recordingId: string,
	clientInstanceId: string,
	segment: PendingSegment
): Promise<void> {
	const wav = await segment.bytes();
	const pcm = wav.subarray(WAV_HEADER_BYTES);
	const metadata: SegmentMetadata = {
		client_instance_id: clientInstanceId,
		segment_index: segment.index,
		byte_size: pcm.byteLength,
		checksum_sha256: await sha256Hex(pcm)
	};
	let last: unknown;
	for (let attempt = 1; attempt <= UPLOAD_ATTEMPTS; attempt++) {
		try {
			await uploadOnce(deps, recordingId, metadata, pcm);
			await deps.store.discardSegment(recordingId, segment.index);
			return;
		} catch (error) {
			if (error instanceof TerminalSegmentError) throw error;
			last = error;
			if (attempt < UPLOAD_ATTEMPTS) await sleep(UPLOAD_FIRST_WAIT_MS * 2 ** (attempt - 1));
		}
	}
	throw last;
}

/** Uploads every segment pending now, in index order; the first failure ends the run. */
export async function uploadPending(deps: UploadDependencies, recordingId: string, clientInstanceId: string): Promise<number> {
	const pending = await deps.store.listPendingSegments(recordingId);
	for (const segment of pending) await uploadSegment(deps, recordingId, clientInstanceId, segment);
	return pending.length;
}
