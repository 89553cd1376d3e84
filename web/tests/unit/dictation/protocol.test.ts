import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	checkDictationAuthorization,
	createDictationTransport,
	dictationSocketUrl,
	parseDictationMessage,
	pcmBytes,
	type DictationAuthorization
} from '$lib/dictation/protocol';
import { FakeSocket } from './fakes';

const auth: DictationAuthorization = {
	dictation_id: 'd1',
	mode: 'deferred_raw',
	ws_path: '/ws/v3/dictations/d1/',
	token: 'a b&c',
	max_duration_seconds: 300
};
const id = { dictation_id: 'd1' };

describe('server message check', () => {
	it.each([
		['ready', { type: 'ready', ...id }],
		['interim', { type: 'interim', text: 'hel', ...id }],
		['segment 0', { type: 'segment', text: 'x', sequence: 0, ...id }],
		['completed without text', { type: 'completed', ...id }],
		['completed with text', { type: 'completed', text: 'Done.', ...id }],
		['error', { type: 'error', code: 'quota', ...id }],
		['cancelled', { type: 'cancelled', ...id }]
	])('accepts %s', (_, message) => expect(parseDictationMessage(JSON.stringify(message))).toEqual(message));

	it.each([
		['100,001 characters', JSON.stringify({ type: 'interim', ...id, text: 'x'.repeat(100_001 - 45) })],
		['not JSON', '{nope'],
		['not an object', '[1]'],
		['no dictation id', JSON.stringify({ type: 'ready' })],
		['a numeric dictation id', JSON.stringify({ type: 'ready', dictation_id: 1 })],
		['an unknown type', JSON.stringify({ type: 'partial', ...id })],
		['interim without text', JSON.stringify({ type: 'interim', ...id })],
		['sequence −1', JSON.stringify({ type: 'segment', text: 'x', sequence: -1, ...id })],
		['sequence 1.5', JSON.stringify({ type: 'segment', text: 'x', sequence: 1.5, ...id })],
		['completed with a number', JSON.stringify({ type: 'completed', text: 3, ...id })],
		['error without code', JSON.stringify({ type: 'error', ...id })]
	])('refuses %s as invalid_result', (_, text) => {
		expect(() => parseDictationMessage(text)).toThrow('invalid_result');
	});

	it('the length limit counts 100,000 characters as fine', () => {
		const base = JSON.stringify({ type: 'interim', ...id, text: '' });
		const text = JSON.stringify({ type: 'interim', ...id, text: 'x'.repeat(100_000 - base.length) });
		expect(text.length).toBe(100_000);
		expect(() => parseDictationMessage(text)).not.toThrow();
	});
});

describe('authorization check', () => {
	it.each([
		['a host-changing path', { ws_path: '@evil.example/ws' }],
		['a protocol-relative path', { ws_path: '//evil.example/ws' }],
		['a backslash path', { ws_path: '/\\evil.example/ws' }],
		['a full URL', { ws_path: 'wss://evil.example/ws' }],
		['an empty token', { token: '' }],
		['an unknown mode', { mode: 'shout' }],
		['no maximum', { max_duration_seconds: Number.NaN }],
		['a zero maximum', { max_duration_seconds: 0 }],
		['a negative result wait', { result_timeout_seconds: -1 }]
	])('refuses %s', (_, change) => expect(() => checkDictationAuthorization({ ...auth, ...change })).toThrow('invalid_result'));

	it('joins the path to the WebSocket origin with the token URL-encoded', () => {
		expect(dictationSocketUrl(auth, 'wss://api.example')).toBe('wss://api.example/ws/v3/dictations/d1/?token=a%20b%26c');
	});
});

describe('transport', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	function transport() {
		const messages: unknown[] = [];
		const failures: string[] = [];
		const t = createDictationTransport(
			auth,
			(m) => messages.push(m),
			(c) => failures.push(c),
			(url) => new FakeSocket(url) as unknown as WebSocket
		);
		return { t, messages, failures };
	}

	it('opens on a valid ready and sends audio as little-endian frames of at most 32,768 bytes', async () => {
		const { t, messages } = transport();
		const opened = t.open();
		const socket = FakeSocket.last!;
		expect(socket.binaryType).toBe('arraybuffer');
		socket.open();
		socket.serve({ type: 'ready', ...id });
		await opened;
		expect(messages).toEqual([{ type: 'ready', ...id }]);
		const samples = new Int16Array(20_000).fill(-2);
		t.send(samples);
		expect(socket.frames().map((f) => f.byteLength)).toEqual([32_768, 7_232]);
		expect([...socket.frames()[0].slice(0, 2)]).toEqual([0xfe, 0xff]);
		t.stop();
		expect(socket.texts()).toEqual([{ type: 'stop' }]);
	});

	it('refuses audio that would exceed 256,000 buffered bytes and sends nothing', async () => {
		const { t } = transport();
		const opened = t.open();
		const socket = FakeSocket.last!;
		socket.open();
		socket.serve({ type: 'ready', ...id });
		await opened;
		socket.bufferedAmount = 256_000 - 100;
		expect(() => t.send(new Int16Array(51))).toThrow('audio_backpressure');
		expect(socket.frames()).toEqual([]);
		t.send(new Int16Array(50));
		expect(socket.frames()).toHaveLength(1);
	});

	it('fails with connection_timeout when no ready comes within 10 s', async () => {
		const { t, failures } = transport();
		const opened = t.open();
		const outcome = expect(opened).rejects.toThrow('connection_timeout');
		FakeSocket.last!.open();
		await vi.advanceTimersByTimeAsync(9_999);
		expect(failures).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		await outcome;
		expect(failures).toEqual(['connection_timeout']);
	});

	it.each([
		{ name: 'another dictation id', message: { type: 'interim', text: 'x', dictation_id: 'd2' }, failure: ['invalid_result'] },
		{ name: 'a malformed message', message: { type: 'segment', text: 'x', sequence: -1, ...id }, failure: ['invalid_result'] }
	])('fails on $name', async ({ message, failure }) => {
		const { t, failures } = transport();
		const opened = t.open();
		const socket = FakeSocket.last!;
		socket.open();
		socket.serve({ type: 'ready', ...id });
		await opened;
		socket.serve(message);
		expect(failures).toEqual(failure);
	});

	it('a close after completed, or after the client closed, reports no failure; frames after it are ignored', async () => {
		const { t, messages, failures } = transport();
		const opened = t.open();
		const socket = FakeSocket.last!;
		socket.open();
		socket.serve({ type: 'ready', ...id });
		await opened;
		socket.serve({ type: 'completed', ...id });
		socket.serve({ type: 'interim', text: 'late', ...id });
		socket.emit('close');
		expect(messages.map((m) => (m as { type: string }).type)).toEqual(['ready', 'completed']);
		expect(failures).toEqual([]);
	});

	it('a socket close while streaming is connection_lost', async () => {
		const { t, failures } = transport();
		const opened = t.open();
		const socket = FakeSocket.last!;
		socket.open();
		socket.serve({ type: 'ready', ...id });
		await opened;
		socket.emit('close');
		expect(failures).toEqual(['connection_lost']);
		expect(() => t.send(new Int16Array(1))).toThrow('connection_lost');
	});

	it('close with cancel sends cancel first, rejects a pending open with cancelled, and reports nothing', async () => {
		const { t, failures } = transport();
		const opened = t.open();
		const outcome = expect(opened).rejects.toThrow('cancelled');
		const socket = FakeSocket.last!;
		socket.open();
		t.close(true);
		await outcome;
		expect(socket.texts()).toEqual([{ type: 'cancel' }]);
		expect(socket.close).toHaveBeenCalled();
		socket.emit('close');
		expect(failures).toEqual([]);
	});

	it('pcmBytes writes little-endian whatever the machine', () => {
		expect([...pcmBytes(Int16Array.from([1, -1, 0x1234]))]).toEqual([1, 0, 0xff, 0xff, 0x34, 0x12]);
	});
});
