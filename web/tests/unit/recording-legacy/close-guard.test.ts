// The legacy path's close guard over the real engine (scripted service, native capture over an
// in-memory store): what a close does in each phase, the 4 s limit, the beacon and its wire.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { CloseRequestedEvent } from '$lib/desktop/bridge';
import { createCloseCoordinator } from '$lib/desktop/close-guard';
import { CLOSE_SHUTDOWN_TIMEOUT_MS, createRecordingCloseGuard } from '$lib/recording/legacy/close-guard';
import type { RecorderPhase } from '$lib/recording/legacy/engine';
import { createLegacySessionRecorder } from '$lib/recording/legacy/recorder.svelte';
import {
	beaconActionForPhase,
	sendRecordingUnloadBeacon,
	shutdownActionForPhase,
	type UnloadBeacon,
	type UnloadBeaconHost
} from '$lib/recording/legacy/unload';
import { createPowerHold } from '$lib/recording/shared/power';
import { fakeCapture, fakeMicrophones, fakeSync, memoryStorage, scriptedService } from './fakes';

const never = () => new Promise<never>(() => {});
const QUESTION = { title: 'Capture in progress', message: 'A capture is in progress.', okLabel: 'Quit', cancelLabel: 'Keep capturing' };

beforeEach(() => {
	vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00.000Z') });
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function setup(script: Parameters<typeof scriptedService>[0] = {}, answer = true) {
	const storage = memoryStorage();
	const service = scriptedService(script);
	const capture = fakeCapture(storage);
	let n = 0;
	const engine = createLegacySessionRecorder({
		service: service.service,
		storage,
		capture: capture.control,
		power: createPowerHold({ acquire: async () => {}, release: async () => {} }),
		sync: fakeSync().control,
		microphones: fakeMicrophones(),
		desktop: true,
		randomUuid: () => `uuid-${++n}`
	});
	const log: string[] = [];
	const beacons: UnloadBeacon[] = [];
	const ask = vi.fn(async () => (log.push('ask'), answer));
	const destroyWindow = vi.fn(async () => void log.push(`destroy:${engine.phase}`));
	const coordinator = createCloseCoordinator({ ask, destroyWindow });
	const guard = createRecordingCloseGuard({
		recorder: engine,
		question: () => QUESTION,
		closing: () => coordinator.closing,
		beacon: (b) => {
			beacons.push(b);
			log.push(`beacon:${b.action}`);
		}
	});
	coordinator.add(guard.windowGuard);
	return { engine, service, capture, coordinator, guard, ask, destroyWindow, beacons, log };
}

/** Lets the engine's start run until it waits on the service. */
async function startInto(t: ReturnType<typeof setup>, phase: RecorderPhase) {
	void t.engine.start({ sessionUuid: 'session-1' });
	await vi.advanceTimersByTimeAsync(0);
	expect(t.engine.phase).toBe(phase);
}

describe('phases', () => {
	it.each([
		['idle', null, null],
		['starting', 'cancel', 'cancel'],
		['recording', 'stop', null],
		['stopping', 'stop', null],
		['canceling', 'cancel', 'cancel'],
		['unhealthy', null, null]
	] as const)('%s: shutdown %s, beacon %s', (phase, shutdown, beacon) => {
		expect(shutdownActionForPhase(phase)).toBe(shutdown);
		expect(beaconActionForPhase(phase)).toBe(beacon);
	});
});

describe('closing the desktop window', () => {
	it('while idle the window goes unasked', async () => {
		const t = setup();
		const event = new CloseRequestedEvent();
		await t.coordinator.handle(event);
		expect(event.defaultPrevented).toBe(false);
		expect(t.log).toEqual([]);
	});

	it('"Keep capturing" changes nothing', async () => {
		const t = setup({}, false);
		await t.engine.start({ sessionUuid: 'session-1' });
		const event = new CloseRequestedEvent();
		await t.coordinator.handle(event);
		expect(event.defaultPrevented).toBe(true);
		expect(t.ask).toHaveBeenCalledWith(QUESTION);
		expect(t.log).toEqual(['ask']);
		expect(t.engine.phase).toBe('recording');
		expect(t.service.of('stop')).toHaveLength(0);
		expect(t.coordinator.closing).toBe(false);
	});

	it('"Quit" while recording stops (the stop manifest declared) before the window goes, with no beacon', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(2);
		await t.coordinator.handle(new CloseRequestedEvent());
		expect(t.service.of('stop')[0].args[1]).toMatchObject({ segment_count: 2 });
		expect(t.capture.control.stop).toHaveBeenCalled();
		expect(t.log).toEqual(['ask', 'destroy:idle']);
		expect(t.coordinator.closing).toBe(true);
	});

	it.each([
		{
			name: 'recording, a stop that never answers: the window goes at 4 s, no beacon (stopping has none)',
			script: { stop: never },
			phase: 'recording' as const,
			log: ['ask', 'destroy:stopping']
		},
		{
			name: 'starting once the service recording exists, a cancel that never answers: a cancel beacon, then the window',
			script: { confirm: never, cancel: never },
			phase: 'starting' as const,
			log: ['ask', 'beacon:cancel', 'destroy:canceling']
		},
		{
			name: 'starting before the service recording exists: the cancel is refused, no beacon',
			script: { create: never },
			phase: 'starting' as const,
			log: ['ask', 'destroy:starting']
		}
	])('$name', async ({ script, phase, log }) => {
		const t = setup(script);
		if (phase === 'recording') await t.engine.start({ sessionUuid: 'session-1' });
		else await startInto(t, phase);
		const closing = t.coordinator.handle(new CloseRequestedEvent());
		const limit = log.includes('destroy:starting') ? 0 : CLOSE_SHUTDOWN_TIMEOUT_MS;
		if (limit) {
			await vi.advanceTimersByTimeAsync(limit - 1);
			expect(t.destroyWindow).not.toHaveBeenCalled();
			await vi.advanceTimersByTimeAsync(1);
		}
		await closing;
		expect(t.log).toEqual(log);
		if (t.beacons.length)
			expect(t.beacons).toEqual([{ recordingUuid: 'rec-1', clientInstanceId: t.engine.clientInstanceId, action: 'cancel' }]);
	});

	it('starting, a cancel that answers: cancelled at the service, nothing left to beacon', async () => {
		const t = setup({ confirm: never });
		await startInto(t, 'starting');
		await t.coordinator.handle(new CloseRequestedEvent());
		expect(t.service.of('cancel')).toHaveLength(1);
		expect(t.log).toEqual(['ask', 'destroy:idle']);
	});

	it('a window that does not go is logged and the next close asks again', async () => {
		const t = setup();
		t.destroyWindow.mockRejectedValueOnce('no window');
		await t.engine.start({ sessionUuid: 'session-1' });
		// The stop cannot run twice: the recording stays open so the next close still asks.
		t.service.service.stop = never;
		const first = t.coordinator.handle(new CloseRequestedEvent());
		await vi.advanceTimersByTimeAsync(CLOSE_SHUTDOWN_TIMEOUT_MS);
		await first;
		expect(console.error).toHaveBeenCalledWith('[recording] The window could not be closed after the recording shutdown:', 'no window');
		expect(t.coordinator.closing).toBe(false);
		const next = new CloseRequestedEvent();
		void t.coordinator.handle(next);
		await vi.advanceTimersByTimeAsync(0);
		expect(next.defaultPrevented).toBe(true);
		expect(t.ask).toHaveBeenCalledTimes(2);
	});
});

describe('the page going away', () => {
	it.each([
		{ name: 'idle', phase: 'idle' as const, persisted: false, beacons: 0 },
		{ name: 'recording (its audio is safe locally)', phase: 'recording' as const, persisted: false, beacons: 0 },
		{ name: 'starting with a service recording', phase: 'starting' as const, persisted: false, beacons: 1 },
		{ name: 'starting, into the back-forward cache', phase: 'starting' as const, persisted: true, beacons: 0 }
	])('$name: $beacons beacon(s)', async ({ phase, persisted, beacons }) => {
		const t = setup({ confirm: never });
		if (phase === 'starting') await startInto(t, 'starting');
		if (phase === 'recording') {
			t.service.service.confirm = async (uuid) => ({ uuid, status: 'recording' }) as never;
			await t.engine.start({ sessionUuid: 'session-1' });
		}
		t.guard.pageHidden(persisted);
		expect(t.beacons).toHaveLength(beacons);
	});

	it('no beacon on the way out of a confirmed desktop close (the close sent its own)', async () => {
		const t = setup({ confirm: never, cancel: never });
		await startInto(t, 'starting');
		const closing = t.coordinator.handle(new CloseRequestedEvent());
		await vi.advanceTimersByTimeAsync(CLOSE_SHUTDOWN_TIMEOUT_MS);
		await closing;
		t.guard.pageHidden(false);
		expect(t.beacons).toHaveLength(1);
	});

	it('navigations that unload the page and the page itself are held only while capturing', async () => {
		const t = setup();
		expect([t.guard.holdsNavigation(true), t.guard.asksBeforeUnload()]).toEqual([false, false]);
		await t.engine.start({ sessionUuid: 'session-1' });
		expect([t.guard.holdsNavigation(true), t.guard.holdsNavigation(false), t.guard.asksBeforeUnload()]).toEqual([true, false, true]);
	});
});

describe('the unload beacon on the wire (loopback)', () => {
	let server: Server;
	let origin: string;
	const seen: { method?: string; url?: string; headers: IncomingMessage['headers']; body: string }[] = [];

	beforeEach(async () => {
		vi.useRealTimers();
		seen.length = 0;
		server = createServer((req, res) => {
			let body = '';
			req.on('data', (c) => (body += c));
			req.on('end', () => {
				seen.push({ method: req.method, url: req.url, headers: req.headers, body });
				res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
			});
		});
		await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
		origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
	});
	afterEach(() => new Promise<void>((r) => server.close(() => r())));

	const host = (over: Partial<UnloadBeaconHost>): UnloadBeaconHost => ({
		fetch: globalThis.fetch.bind(globalThis),
		desktop: true,
		apiBaseUrl: origin,
		pageOrigin: 'nuvra://localhost',
		sessionToken: 'token-1',
		csrfToken: 'csrf-1',
		desktopVersion: '0.5.2',
		...over
	});
	const arrived = async (n = 1) => {
		for (let i = 0; i < 100 && seen.length < n; i++) await new Promise((r) => setTimeout(r, 20));
		return seen;
	};

	it.each([
		{
			name: 'desktop: the API origin, the token and the version, no CSRF',
			over: {},
			headers: { 'x-session-token': 'token-1', 'x-desktop-version': '0.5.2' },
			absent: ['x-csrftoken', 'cookie']
		},
		{
			name: 'desktop signed out: no token',
			over: { sessionToken: null },
			headers: { 'x-desktop-version': '0.5.2' },
			absent: ['x-session-token']
		},
		{
			name: 'browser: the page origin and the CSRF token, no desktop headers',
			over: { desktop: false, apiBaseUrl: 'http://192.0.2.1', pageOrigin: undefined as unknown as string },
			headers: { 'x-csrftoken': 'csrf-1' },
			absent: ['x-session-token', 'x-desktop-version']
		}
	])('$name', async ({ over, headers, absent }) => {
		const h = host(over);
		if (!h.desktop) h.pageOrigin = origin;
		const result = sendRecordingUnloadBeacon({ recordingUuid: 'rec/1 ?', clientInstanceId: 'client-1', action: 'cancel' }, h);
		expect(result).toBeUndefined();
		const [request] = await arrived();
		expect(request).toMatchObject({
			method: 'POST',
			url: '/api/recordings/rec%2F1%20%3F/cancel/',
			body: '{"client_instance_id":"client-1"}'
		});
		expect(request.headers).toMatchObject({ accept: 'application/json', 'content-type': 'application/json', ...headers });
		for (const name of absent) expect(request.headers[name]).toBeUndefined();
	});

	it('a failure is logged, never thrown; without fetch nothing is sent', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		sendRecordingUnloadBeacon({ recordingUuid: 'r', clientInstanceId: 'c', action: 'cancel' }, host({ apiBaseUrl: 'http://127.0.0.1:1' }));
		for (let i = 0; i < 100 && error.mock.calls.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
		expect(error).toHaveBeenCalledWith('Best-effort recording shutdown failed:', expect.anything());
		expect(() =>
			sendRecordingUnloadBeacon({ recordingUuid: 'r', clientInstanceId: 'c', action: 'cancel' }, host({ fetch: undefined }))
		).not.toThrow();
		expect(() =>
			sendRecordingUnloadBeacon({ recordingUuid: 'r', clientInstanceId: 'c', action: 'cancel' }, host({ apiBaseUrl: 'not a url' }))
		).not.toThrow();
		await new Promise((r) => setTimeout(r, 50));
		expect(seen).toHaveLength(0);
	});
});
