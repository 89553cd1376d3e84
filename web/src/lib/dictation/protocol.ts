// The dictation service's protocol: the REST calls that open and abandon a dictation, the
// check of every server message, and the WebSocket transport that streams 16 kHz signed
// 16-bit mono audio. The socket URL carries the dictation token: it is never logged.
import { apiClient, type ApiClient } from '$lib/api/client';
import { getWebSocketBaseUrl, isDesktopShell } from '$lib/env';

export const DICTATION_MODES = ['live_raw', 'deferred_raw', 'deferred_formatted'] as const;
export type DictationMode = (typeof DICTATION_MODES)[number];

export const SOCKET_BUFFER_LIMIT_BYTES = 256_000;
export const AUDIO_FRAME_BYTES = 32_768;
export const MAX_SERVER_MESSAGE_CHARS = 100_000;
export const CONNECTION_TIMEOUT_MS = 10_000;
const SOCKET_OPEN = 1;

export interface DictationAuthorization {
	dictation_id: string;
	mode: DictationMode;
	ws_path: string;
	token: string;
	max_duration_seconds: number;
	result_timeout_seconds?: number;
}

export type DictationSocketMessage =
	| { type: 'ready' | 'finalizing' | 'formatting' | 'cancelled'; dictation_id: string }
	| { type: 'interim'; dictation_id: string; text: string }
	| { type: 'segment'; dictation_id: string; text: string; sequence: number }
	| { type: 'completed'; dictation_id: string; text?: string }
	| { type: 'error'; dictation_id: string; code: string };

export const TERMINAL_MESSAGES: ReadonlySet<string> = new Set(['completed', 'error', 'cancelled']);

/** An error whose message is a stable code ("invalid_result", "connection_lost", …). */
export function dictationError(code: string): Error {
	const error = new Error(code);
	error.name = 'DictationError';
	return error;
}

export const isDictationMode = (value: unknown): value is DictationMode =>
	typeof value === 'string' && (DICTATION_MODES as readonly string[]).includes(value);

const positive = (value: unknown) => typeof value === 'number' && Number.isFinite(value) && value > 0;

/**
 * The answer of the dictation request, checked before it drives a URL or a timer: a path
 * that is not a plain absolute path ("//host", "@host", a scheme) could send the token to
 * another origin; a duration that is not a positive number would stop at once or never.
 */
export function checkDictationAuthorization(value: unknown): DictationAuthorization {
	const a = value as Partial<Record<keyof DictationAuthorization, unknown>> | null;
	const ok =
		a !== null &&
		typeof a === 'object' &&
		typeof a.dictation_id === 'string' &&
		a.dictation_id !== '' &&
		typeof a.token === 'string' &&
		a.token !== '' &&
		isDictationMode(a.mode) &&
		typeof a.ws_path === 'string' &&
		/^\/(?![/\\])/.test(a.ws_path) &&
		!a.ws_path.includes('@') &&
		positive(a.max_duration_seconds) &&
		(a.result_timeout_seconds === undefined || a.result_timeout_seconds === null || positive(a.result_timeout_seconds));
	if (!ok) throw dictationError('invalid_result');
	const checked: DictationAuthorization = {
		dictation_id: a.dictation_id as string,
		mode: a.mode as DictationMode,
		ws_path: a.ws_path as string,
		token: a.token as string,
		max_duration_seconds: a.max_duration_seconds as number
	};
	if (positive(a.result_timeout_seconds)) checked.result_timeout_seconds = a.result_timeout_seconds as number;
	return checked;
}

/** The socket URL on the WebSocket origin; refuses a path that would leave it. */
export function dictationSocketUrl(authorization: DictationAuthorization, base = getWebSocketBaseUrl()): string {
	const origin = new URL(base);
	const url = new URL(`${base.replace(/\/+$/, '')}${authorization.ws_path}?token=${encodeURIComponent(authorization.token)}`);
	if (url.origin !== origin.origin) throw dictationError('invalid_result');
	return url.href;
}

export async function authorizeDictation(
	sessionUuid: string,
	mode: DictationMode,
	client: ApiClient = apiClient
): Promise<DictationAuthorization> {
	const { data, error } = await client.POST('/api/v3/sessions/{session_uuid}/dictations/', {
		params: { path: { session_uuid: sessionUuid } },
		body: { mode, platform: isDesktopShell() ? 'tauri' : 'web' }
	});
	if (!data) {
		const code = (error as { code?: unknown } | undefined)?.code;
		throw dictationError(typeof code === 'string' && code ? code : 'authorization_failed');
	}
	return checkDictationAuthorization(data);
}

export async function abandonDictation(sessionUuid: string, dictationId: string, client: ApiClient = apiClient): Promise<void> {
	const { error, response } = await client.POST('/api/v3/sessions/{session_uuid}/dictations/{dictation_id}/abandon/', {
		params: { path: { session_uuid: sessionUuid, dictation_id: dictationId } }
	});
	if (error !== undefined || !response.ok) {
		const code = (error as { code?: unknown } | undefined)?.code;
		console.warn('[dictation] abandon rejected', { code: typeof code === 'string' ? code : null, dictation_id: dictationId });
	}
}

/** One server frame, checked; throws "invalid_result" on anything else. */
export function parseDictationMessage(text: unknown): DictationSocketMessage {
	if (typeof text !== 'string' || text.length > MAX_SERVER_MESSAGE_CHARS) throw dictationError('invalid_result');
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		throw dictationError('invalid_result');
	}
	if (value === null || typeof value !== 'object' || Array.isArray(value)) throw dictationError('invalid_result');
	const m = value as Record<string, unknown>;
	if (typeof m.dictation_id !== 'string') throw dictationError('invalid_result');
	switch (m.type) {
		case 'ready':
		case 'finalizing':
		case 'formatting':
		case 'cancelled':
			return { type: m.type, dictation_id: m.dictation_id };
		case 'interim':
			if (typeof m.text !== 'string') break;
			return { type: 'interim', dictation_id: m.dictation_id, text: m.text };
		case 'segment':
			if (typeof m.text !== 'string' || !Number.isSafeInteger(m.sequence) || (m.sequence as number) < 0) break;
			return { type: 'segment', dictation_id: m.dictation_id, text: m.text, sequence: m.sequence as number };
		case 'completed':
			if (m.text !== undefined && typeof m.text !== 'string') break;
			return m.text === undefined
				? { type: 'completed', dictation_id: m.dictation_id }
				: { type: 'completed', dictation_id: m.dictation_id, text: m.text as string };
		case 'error':
			if (typeof m.code !== 'string') break;
			return { type: 'error', dictation_id: m.dictation_id, code: m.code };
	}
	throw dictationError('invalid_result');
}

export interface DictationTransport {
	open(): Promise<void>;
	send(samples: Int16Array): void;
	stop(): void;
	close(cancel: boolean): void;
}

export type SocketFactory = (url: string) => WebSocket;

/** Samples as little-endian bytes, whatever the machine's order. */
export function pcmBytes(samples: Int16Array): Uint8Array {
	const bytes = new Uint8Array(samples.length * 2);
	const view = new DataView(bytes.buffer);
	for (let i = 0; i < samples.length; i++) view.setInt16(i * 2, samples[i], true);
	return bytes;
}

export function createDictationTransport(
	authorization: DictationAuthorization,
	onMessage: (message: DictationSocketMessage) => void,
	onFailure: (code: string) => void,
	createSocket: SocketFactory = (url) => new WebSocket(url)
): DictationTransport {
	let socket: WebSocket | null = null;
	let closedByClient = false;
	let finished = false; // a terminal message arrived
	let failed = false;
	let timer: ReturnType<typeof setTimeout> | null = null;
	let pendingOpen: { resolve: () => void; reject: (e: Error) => void } | null = null;

	const stopTimer = () => {
		if (timer !== null) clearTimeout(timer);
		timer = null;
	};

	const fail = (code: string) => {
		if (failed || closedByClient || finished) return;
		failed = true;
		stopTimer();
		const open = pendingOpen;
		pendingOpen = null;
		if (open) open.reject(dictationError(code));
		onFailure(code);
		try {
			socket?.close();
		} catch {
			// Already closing.
		}
	};

	const receive = (event: MessageEvent) => {
		if (closedByClient || finished || failed) return;
		let message: DictationSocketMessage;
		try {
			message = parseDictationMessage(event.data);
		} catch {
			return fail('invalid_result');
		}
		if (message.dictation_id !== authorization.dictation_id) return fail('invalid_result');
		if (TERMINAL_MESSAGES.has(message.type)) finished = true;
		if (message.type === 'ready' && pendingOpen) {
			stopTimer();
			const open = pendingOpen;
			pendingOpen = null;
			open.resolve();
		}
		onMessage(message);
	};

	return {
		open() {
			return new Promise<void>((resolve, reject) => {
				pendingOpen = { resolve, reject };
				try {
					socket = createSocket(dictationSocketUrl(authorization));
				} catch (error) {
					pendingOpen = null;
					failed = true;
					reject(error instanceof Error && error.message === 'invalid_result' ? error : dictationError('connection_lost'));
					return;
				}
				socket.binaryType = 'arraybuffer';
				socket.addEventListener('message', receive);
				socket.addEventListener('error', () => fail('connection_lost'));
				socket.addEventListener('close', () => fail('connection_lost'));
				timer = setTimeout(() => fail('connection_timeout'), CONNECTION_TIMEOUT_MS);
			});
		},
		send(samples) {
			if (!socket || socket.readyState !== SOCKET_OPEN) throw dictationError('connection_lost');
			const bytes = pcmBytes(samples);
			if (socket.bufferedAmount + bytes.byteLength > SOCKET_BUFFER_LIMIT_BYTES) throw dictationError('audio_backpressure');
			for (let at = 0; at < bytes.byteLength; at += AUDIO_FRAME_BYTES)
				socket.send(bytes.slice(at, Math.min(at + AUDIO_FRAME_BYTES, bytes.byteLength)));
		},
		stop() {
			if (!socket || socket.readyState !== SOCKET_OPEN) throw dictationError('connection_lost');
			socket.send(JSON.stringify({ type: 'stop' }));
		},
		close(cancel) {
			closedByClient = true;
			stopTimer();
			const open = pendingOpen;
			pendingOpen = null;
			if (open) open.reject(dictationError('cancelled'));
			if (!socket) return;
			if (cancel && socket.readyState === SOCKET_OPEN) socket.send(JSON.stringify({ type: 'cancel' }));
			socket.close();
		}
	};
}
