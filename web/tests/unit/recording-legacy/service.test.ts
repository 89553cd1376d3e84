// The service calls of the legacy path, through the page's real API client, on the wire.
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Sent = { method: string; path: string; headers: Record<string, string>; body: unknown };
const json = (status: number, body: unknown) =>
	new Response(body === undefined ? '' : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

// The API client takes the global fetch when it is created, so the stand-in goes in first.
const wire = vi.hoisted(() => {
	const state = { sent: [] as Sent[], reply: (): Response => new Response('{}') };
	globalThis.fetch = async (input: RequestInfo | URL) => {
		const request = input instanceof Request ? input : new Request(input);
		const text = await request.text();
		state.sent.push({
			method: request.method,
			path: new URL(request.url).pathname,
			headers: Object.fromEntries(request.headers),
			body: text ? JSON.parse(text) : undefined
		});
		return state.reply();
	};
	return state;
});

import { legacyRecordingService as service } from '$lib/recording/legacy/service';

const sent = wire.sent;
let reply: () => Response;

beforeEach(() => {
	sent.length = 0;
	reply = () => json(200, { uuid: 'r-1', status: 'recording' });
	wire.reply = () => reply();
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('legacy recording requests', () => {
	it('sends each call to its resource with its body', async () => {
		await service.create('s-1', { idempotencyKey: 'k-1', clientInstanceId: 'c-1' });
		await service.confirm('r-1', 'c-1');
		reply = () => json(200, { recording: { uuid: 'r-1', status: 'recording' }, should_continue: true });
		await service.heartbeat('r-1', 'c-1');
		reply = () => json(200, { uuid: 'r-1', status: 'stopping' });
		await service.stopRequest('r-1', 'c-1');
		await service.stop('r-1', { client_instance_id: 'c-1', segment_count: 3, capture_closed_at: '2026-12-16T10:00:30.000Z' });
		await service.cancel('r-1', 'c-1');
		expect(sent.map(({ method, path, body }) => [method, path, body])).toEqual([
			['POST', '/api/sessions/s-1/recordings/', undefined],
			['POST', '/api/recordings/r-1/confirm/', { client_instance_id: 'c-1' }],
			['POST', '/api/recordings/r-1/heartbeat/', { client_instance_id: 'c-1' }],
			['POST', '/api/recordings/r-1/stop-request/', { client_instance_id: 'c-1' }],
			['POST', '/api/recordings/r-1/stop/', { client_instance_id: 'c-1', segment_count: 3, capture_closed_at: '2026-12-16T10:00:30.000Z' }],
			['POST', '/api/recordings/r-1/cancel/', { client_instance_id: 'c-1' }]
		]);
		expect(sent[0].headers).toMatchObject({ 'idempotency-key': 'k-1', 'x-client-instance-id': 'c-1' });
	});

	const cases: [string, () => Promise<unknown>, Response, string, string | undefined, string][] = [
		[
			'a terminal stop manifest refusal',
			() => service.stop('r-1', { client_instance_id: 'c', segment_count: 0, capture_closed_at: 'x' }),
			json(409, { code: 'conflict', message: 'Recording recovery window expired.' }),
			'TerminalSegmentRecoveryError',
			undefined,
			'Recording recovery window expired.'
		],
		[
			'a terminal stop request refusal by code',
			() => service.stopRequest('r-1', 'c'),
			json(409, { code: 'recording_already_finalized' }),
			'TerminalSegmentRecoveryError',
			undefined,
			'recording_already_finalized'
		],
		[
			'the same phrase on a confirm is a plain refusal',
			() => service.confirm('r-1', 'c'),
			json(409, { code: 'recording_already_finalized', message: 'recording_already_finalized' }),
			'RecordingServiceError',
			'recording_already_finalized',
			'recording_already_finalized'
		],
		[
			'a refusal without a body',
			() => service.confirm('r-1', 'c'),
			json(500, undefined),
			'RecordingServiceError',
			undefined,
			'Recording confirmation failed.'
		],
		[
			'a create conflict keeps its code',
			() => service.create('s-1', { idempotencyKey: 'k', clientInstanceId: 'c' }),
			json(409, { code: 'conflict', message: 'Session already has an active recording.' }),
			'RecordingServiceError',
			'conflict',
			'Session already has an active recording.'
		],
		[
			'an empty heartbeat answer',
			() => service.heartbeat('r-1', 'c'),
			new Response(null, { status: 204 }),
			'RecordingServiceError',
			undefined,
			'Recording heartbeat failed.'
		],
		[
			'a stop manifest refusal without a message',
			() => service.stop('r-1', { client_instance_id: 'c', segment_count: 0, capture_closed_at: 'x' }),
			json(502, {}),
			'RecordingServiceError',
			undefined,
			'Recording stop manifest failed.'
		]
	];

	it.each(cases)('%s', async (_name, call, answer, name, code, message) => {
		reply = () => answer;
		const error = (await call().then(
			() => undefined,
			(e: unknown) => e
		)) as Error & { code?: string };
		expect(error?.name).toBe(name);
		expect(error.message).toBe(message);
		if (name === 'RecordingServiceError') expect(error.code).toBe(code);
	});
});
