// The legacy path's engine on the desktop: phases, events and service calls over a scripted
// service, a native capture that writes an in-memory native store, and the real power hold.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import type { LegacyPathCapture } from '$lib/recording/shared/capture-state.svelte';
import { DesktopRecordingAuthError, DesktopRecordingPowerError, classifyNativeStartError } from '$lib/recording/legacy/errors';
import type { LegacyRecordingEvent } from '$lib/recording/legacy/engine';
import { createLegacySessionRecorder, type LegacyRecorderDeps } from '$lib/recording/legacy/recorder.svelte';
import { createPowerHold } from '$lib/recording/shared/power';
import { TerminalSegmentRecoveryError } from '$lib/recording/legacy/service';
import { fakeCapture, fakeMicrophones, fakeSync, memoryStorage, refusal, scriptedService, serviceRecording } from './fakes';

beforeEach(() => {
	vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00.000Z') });
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function setup(
	options: {
		script?: Parameters<typeof scriptedService>[0];
		captureStartError?: unknown;
		powerFails?: boolean;
		granted?: boolean;
		sync?: Partial<LegacyRecorderDeps['sync']>;
		publish?: LegacyRecorderDeps['publish'];
	} = {}
) {
	const storage = memoryStorage();
	const service = scriptedService(options.script);
	const capture = fakeCapture(storage, { startError: options.captureStartError });
	const sync = fakeSync();
	const power = { acquire: 0, release: 0 };
	const hold = createPowerHold({
		acquire: async () => {
			power.acquire += 1;
			if (options.powerFails) throw 'Recording power assertion failed: inhibitor refused';
		},
		release: async () => void (power.release += 1)
	});
	const microphones = fakeMicrophones(options.granted ?? true);
	let n = 0;
	const engine = createLegacySessionRecorder({
		service: service.service,
		storage,
		capture: capture.control,
		power: hold,
		sync: Object.assign(sync.control, options.sync),
		microphones,
		desktop: true,
		randomUuid: () => `uuid-${++n}`,
		publish: options.publish
	});
	const events: LegacyRecordingEvent[] = [];
	engine.subscribe((event) => events.push(event));
	const updates = () => events.filter((e) => e.type === 'recording-updated').map((e) => (e as { source: string }).source);
	return { engine, storage, service, capture, sync, power, hold, microphones, events, updates };
}

describe('start and stop on the desktop', () => {
	it('records, declares what the capture stored and leaves nothing behind', async () => {
		const t = setup();
		const started = await t.engine.start({ sessionUuid: 'session-1' });
		expect(started).toMatchObject({ ok: true, recording: { uuid: 'rec-1', status: 'recording' } });
		expect(t.engine.phase).toBe('recording');
		expect(t.capture.control.start).toHaveBeenCalledWith({
			device_id: null,
			storage: { session_uuid: 'session-1', recording_uuid: 'rec-1', owner_client_id: t.engine.clientInstanceId }
		});
		expect(t.service.of('create')[0].args).toEqual(['session-1', { idempotencyKey: 'uuid-1', clientInstanceId: 'uuid-2' }]);
		expect(t.sync.calls).toEqual(['connect']);
		expect(t.power).toEqual({ acquire: 1, release: 0 });

		await t.capture.emit(3);
		await vi.advanceTimersByTimeAsync(5000);
		expect(t.service.of('heartbeat')).toHaveLength(1);
		expect(t.engine.liveCapture).toMatchObject({
			isRecording: true,
			duration: 30,
			deviceLabel: 'Desk microphone',
			hasReceivedSignal: true,
			runtimeStatus: 'live'
		});
		expect(t.engine.canStop).toBe(true);

		// The worker delivers the segments during its pass.
		t.sync.control.flush = async () => {
			t.sync.calls.push('flush');
			for (const s of await t.storage.getSegments('rec-1')) await t.storage.deleteSegment(s.id);
		};
		const stopped = await t.engine.stop();
		expect(stopped).toMatchObject({ ok: true, recording: { status: 'stopping' } });
		expect(t.service.of('stop')[0].args).toEqual([
			'rec-1',
			{ client_instance_id: t.engine.clientInstanceId, segment_count: 3, capture_closed_at: '2026-12-16T10:00:05.000Z' }
		]);
		expect(t.service.of('stopRequest')).toHaveLength(1);
		expect(t.engine.phase).toBe('idle');
		expect(t.engine.recording?.status).toBe('stopping');
		expect(t.storage.recordings.size).toBe(0);
		expect(t.sync.calls).toEqual(['connect', 'flush', 'disconnect']);
		expect(t.power).toEqual({ acquire: 1, release: 1 });
		// One update from the stop request's answer, one from the stop manifest's.
		expect(t.updates()).toEqual(['start', 'confirm', 'heartbeat', 'stop', 'stop']);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(t.service.of('heartbeat')).toHaveLength(1);
	});

	it('publishes the capture for the shell guards while it runs', async () => {
		const published: LegacyPathCapture[] = [];
		const t = setup({ publish: (value) => published.push(value) });
		const last = () => (flushSync(), published.at(-1));
		expect(last()).toEqual({ phase: 'idle', isRecording: false, hasActiveCapture: false, sessionUuid: null });
		await t.engine.start({ sessionUuid: 'session-1' });
		expect(last()).toEqual({ phase: 'recording', isRecording: true, hasActiveCapture: true, sessionUuid: 'session-1' });
		await t.engine.stop();
		expect(last()).toEqual({ phase: 'idle', isRecording: false, hasActiveCapture: false, sessionUuid: null });
	});

	it('answers a second start at once while the first is under way', async () => {
		const t = setup();
		const first = t.engine.start({ sessionUuid: 'session-1' });
		expect(await t.engine.start({ sessionUuid: 'session-1' })).toMatchObject({ ok: false, reason: 'already_active' });
		await first;
		expect(t.service.of('create')).toHaveLength(1);
	});

	it('keeps the local segments for the worker when the stop manifest cannot be declared', async () => {
		const t = setup({ script: { stop: async () => Promise.reject(new TypeError('Failed to fetch')) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(2);
		expect(await t.engine.stop()).toMatchObject({ ok: false, reason: 'network' });
		expect(t.engine.phase).toBe('unhealthy');
		expect(t.engine.lastFailureReason).toBe('network');
		expect(t.storage.segments.size).toBe(2);
		expect(t.storage.recordings.get('rec-1')).toMatchObject({ status: 'pending_stop', expectedSegmentCount: 2 });
		expect(t.power.release).toBe(1);
	});

	it.each([
		['a local count', { status: 'failed', expectedSegmentCount: 3 }, 3],
		['no local record: every index the capture produced', null, 3],
		['no capture counters either', 'no-stats', 0]
	] as const)('declares the stop count from %s', async (_name, local, expected) => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(3, { failIndex: 1 });
		// Read what the engine will see after the capture stopped.
		t.capture.control.stop.mockImplementationOnce(async () => {
			if (local === null) t.storage.recordings.delete('rec-1');
			else if (local === 'no-stats') t.storage.recordings.delete('rec-1');
			else t.storage.recordings.set('rec-1', { ...t.storage.recordings.get('rec-1')!, ...local });
			return { supported: true, platform: 'linux', active: false, stream: null, stats: null };
		});
		if (local === 'no-stats')
			t.capture.control.status.mockResolvedValue({ supported: true, platform: 'linux', active: true, stream: null, stats: null });
		if (local === 'no-stats') await vi.advanceTimersByTimeAsync(1000);
		await t.engine.stop();
		expect(t.service.of('stop')[0].args[1]).toMatchObject({ segment_count: expected });
	});
});

describe('start failures', () => {
	it('reuses the idempotency key only while the service may hold the recording', async () => {
		const answers: unknown[] = [
			refusal(500, 'server_error'),
			new TypeError('Failed to fetch'),
			refusal(409, 'conflict'),
			refusal(400, 'validation_error')
		];
		const t = setup({ script: { create: async () => Promise.reject(answers.shift()) } });
		const reasons = [];
		for (let i = 0; i < 4; i++) reasons.push((await t.engine.start({ sessionUuid: 'session-1' })) as { reason: string });
		expect(reasons.map((r) => r.reason)).toEqual(['start', 'start', 'already_active', 'start']);
		const keys = t.service.of('create').map((c) => (c.args[1] as { idempotencyKey: string }).idempotencyKey);
		// server_error and no answer keep the key; a conflict frees it.
		expect(keys[0]).toBe(keys[1]);
		expect(keys[1]).toBe(keys[2]);
		expect(keys[3]).not.toBe(keys[2]);
		expect(t.engine.phase).toBe('idle');
		expect(t.power.acquire).toBe(0);
	});

	it('cancels the service recording and discards local data when the device is refused', async () => {
		const t = setup({ captureStartError: 'Invalid native input device id: usb-9' });
		const result = await t.engine.start({ sessionUuid: 'session-1' });
		expect(result).toMatchObject({
			ok: false,
			reason: 'microphone',
			recording: { status: 'cancelled' },
			error: 'Invalid native input device id: usb-9'
		});
		expect(t.updates()).toEqual(['start', 'setup_cancel']);
		expect(t.microphones.notes).toEqual(['error:Invalid native input device id: usb-9']);
		expect(t.service.of('cancel')).toHaveLength(1);
		expect(t.sync.calls).toEqual(['disconnect']);
		expect(t.power).toEqual({ acquire: 1, release: 1 });
		expect(t.engine.phase).toBe('idle');
		expect(t.engine.recording).toBeNull();
		// The setup cancel went through, so the next start is a new request.
		await t.engine.start({ sessionUuid: 'session-1' });
		const keys = t.service.of('create').map((c) => (c.args[1] as { idempotencyKey: string }).idempotencyKey);
		expect(keys[0]).not.toBe(keys[1]);
	});

	it('refuses to record when the machine cannot be kept awake', async () => {
		const t = setup({ powerFails: true });
		const result = await t.engine.start({ sessionUuid: 'session-1' });
		expect(result).toMatchObject({ ok: false, reason: 'power' });
		expect((result as { error: Error }).error).toBeInstanceOf(DesktopRecordingPowerError);
		expect(t.capture.control.start).not.toHaveBeenCalled();
		expect(t.hold.holderCount).toBe(0);
	});

	it('stops at the permission step without asking the service', async () => {
		const t = setup({ granted: false });
		expect(await t.engine.start({ sessionUuid: 'session-1' })).toMatchObject({ ok: false, reason: 'microphone' });
		expect(t.service.calls).toEqual([]);
	});

	it.each([
		[new DesktopRecordingPowerError('x'), 'power'],
		[new DesktopRecordingAuthError('Native recording sync requires a session token.'), 'start'],
		[{ name: 'NotAllowedError', message: '' }, 'microphone'],
		['Requested native input device is not available.', 'microphone'],
		['No default native input device is available.', 'microphone'],
		['Failed to build native input stream: PulseAudio connection refused', 'microphone'],
		['Failed to persist native capture local state: disk full', 'start'],
		[undefined, 'start']
	])('classifies %j as %s', (error, reason) => {
		expect(classifyNativeStartError(error)).toBe(reason);
	});
});

describe('while recording', () => {
	it('stops the local side but keeps its audio when the service asks to stop', async () => {
		const t = setup({
			script: { heartbeat: async (uuid) => ({ recording: serviceRecording(uuid, { status: 'stop_requested' }), should_continue: false }) }
		});
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(1);
		await vi.advanceTimersByTimeAsync(5000);
		expect(t.engine.phase).toBe('unhealthy');
		expect(t.engine.lastFailureReason).toBe('interrupted');
		expect(t.events.map((e) => e.type)).toContain('recording-interrupted');
		expect(t.updates()).toEqual(['start', 'confirm', 'heartbeat', 'interrupted']);
		expect(t.capture.current.active).toBe(false);
		expect(t.storage.segments.size).toBe(1);
		expect(t.power.release).toBe(1);
	});

	it('gives a short lease at least 5 s, then reports the lost heartbeat and keeps capturing', async () => {
		const t = setup({
			script: {
				confirm: async (uuid) =>
					serviceRecording(uuid, { lease_expires_at: '2026-12-16T10:00:02.000Z', last_heartbeat_at: '2026-12-16T10:00:00.000Z' }),
				heartbeat: async () => Promise.reject(refusal(503, 'unavailable'))
			}
		});
		await t.engine.start({ sessionUuid: 'session-1' });
		await vi.advanceTimersByTimeAsync(5000);
		expect(t.service.of('heartbeat')).toHaveLength(1);
		expect(t.events.some((e) => e.type === 'heartbeat-lost')).toBe(false);
		await vi.advanceTimersByTimeAsync(5000);
		expect(t.events.filter((e) => e.type === 'heartbeat-lost')).toHaveLength(1);
		expect(t.engine.phase).toBe('recording');
		expect(t.engine.lastFailureReason).toBe('connection_lost');
		expect(t.capture.current.active).toBe(true);
		expect(t.power.release).toBe(0);
		expect(t.engine.liveCapture.runtimeStatus).toBe('unhealthy');
	});

	it('stops by itself when the native capture reports an error, once', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(1);
		t.capture.break('Native capture segment storage failed: No space left on device (os error 28)');
		await vi.advanceTimersByTimeAsync(3000);
		const lost = t.events.filter((e) => e.type === 'recording-capture-lost');
		expect(lost).toEqual([expect.objectContaining({ reason: 'native_capture_error', sessionUuid: 'session-1' })]);
		expect(t.service.of('stop')).toHaveLength(1);
		expect(t.engine.phase).toBe('idle');
		expect(t.events.some((e) => e.type === 'recording-capture-stop-failed')).toBe(false);
	});

	it('joins a user stop to the automatic one', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		const stopping: Promise<unknown>[] = [];
		t.engine.subscribe((event) => {
			if (event.type === 'recording-capture-lost') stopping.push(t.engine.stop());
		});
		t.capture.break('Native capture PCM processing failed: bad block');
		await vi.advanceTimersByTimeAsync(1000);
		expect(await stopping[0]).toMatchObject({ ok: true });
		expect(t.capture.control.stop).toHaveBeenCalledTimes(1);
		expect(t.service.of('stop')).toHaveLength(1);
	});

	it('reports an automatic stop that failed', async () => {
		const t = setup({ script: { stop: async () => Promise.reject(refusal(500, 'server_error', 'Local storage unavailable')) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		t.capture.control.status.mockResolvedValue({ ...t.capture.current, active: false });
		await vi.advanceTimersByTimeAsync(1000);
		expect(t.events.filter((e) => e.type === 'recording-capture-stop-failed')).toEqual([
			expect.objectContaining({ reason: 'native_capture_error' })
		]);
		expect(t.engine.phase).toBe('unhealthy');
		expect(t.engine.lastFailureReason).toBe('storage');
	});

	it('does not offer stop once the capture is seen inactive, even before the phase changes', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		expect(t.engine.canStop).toBe(true);
		const seen: [string, boolean][] = [];
		t.engine.subscribe((event) => {
			if (event.type === 'recording-capture-lost') seen.push([t.engine.phase, t.engine.canStop]);
		});
		t.capture.control.status.mockResolvedValue({ supported: true, platform: 'linux', active: false, stream: null, stats: null });
		await vi.advanceTimersByTimeAsync(1000);
		expect(seen).toEqual([['recording', false]]);
	});
});

describe('cancel', () => {
	it.each([
		['the service refuses', refusal(409, 'conflict'), 'cancel'],
		['no answer', new TypeError('Failed to fetch'), 'network']
	])('keeps recording when %s', async (_name, error, reason) => {
		const t = setup({ script: { cancel: async () => Promise.reject(error) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		expect(await t.engine.cancel()).toMatchObject({ ok: false, reason });
		expect(t.engine.phase).toBe('recording');
		expect(t.capture.current.active).toBe(true);
	});

	it('discards the local recording once the service cancelled it', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		await t.capture.emit(2);
		expect(await t.engine.cancel()).toMatchObject({ ok: true, recording: { status: 'cancelled' } });
		expect(t.engine.phase).toBe('idle');
		expect(t.engine.recording?.status).toBe('cancelled');
		expect(t.storage.segments.size).toBe(0);
		expect(t.storage.recordings.size).toBe(0);
		expect(t.power).toEqual({ acquire: 1, release: 1 });
		expect(t.updates()).toEqual(['start', 'confirm', 'cancel']);
	});
});

describe('a capture left running by an earlier page', () => {
	const orphan = { device_id: null, storage: { session_uuid: 'session-0', recording_uuid: 'rec-old', owner_client_id: 'old-page' } };

	it('is stopped at the first mount, its audio kept for delivery, and the power assertion given back', async () => {
		const t = setup();
		await t.capture.leaveRunning(orphan);
		await t.capture.emit(2);
		const events: Array<{ type: string; sessionUuid: string | null }> = [];
		t.engine.subscribe((event) => events.push({ type: event.type, sessionUuid: event.sessionUuid }));
		const unmount = t.engine.mount();
		t.engine.mount()();
		await t.engine.settled();
		expect(t.capture.control.stop).toHaveBeenCalledTimes(1);
		expect(t.storage.recordings.get('rec-old')).toMatchObject({ status: 'pending_stop', expectedSegmentCount: 2 });
		expect(t.storage.segments.size).toBe(2);
		expect(t.power.release).toBe(1);
		// One notice; the native status does not say which session the capture was for.
		expect(events).toEqual([{ type: 'orphaned-capture-stopped', sessionUuid: null }]);
		// A new recording can start now.
		expect(await t.engine.start({ sessionUuid: 'session-1' })).toMatchObject({ ok: true });
		unmount();
	});

	it('leaves the assertion to the other recording path when it holds a share', async () => {
		const t = setup();
		await t.capture.leaveRunning(orphan);
		await t.hold.acquire(Symbol('current path'));
		t.engine.mount();
		await t.engine.settled();
		expect(t.capture.current.active).toBe(false);
		expect(t.power).toEqual({ acquire: 1, release: 0 });
	});

	it('touches nothing when no capture runs, or when the host answers the status with nothing', async () => {
		for (const answer of ['idle', 'nothing'] as const) {
			const t = setup();
			if (answer === 'nothing') t.capture.control.status.mockResolvedValueOnce(null as never);
			t.engine.mount();
			await expect(t.engine.settled(), answer).resolves.toBeUndefined();
			expect(t.capture.control.stop, answer).not.toHaveBeenCalled();
			expect(t.power, answer).toEqual({ acquire: 0, release: 0 });
			expect(await t.engine.start({ sessionUuid: 'session-1' }), answer).toMatchObject({ ok: true });
		}
	});
});

describe('service answers', () => {
	it('tells terminal refusals of the stop from plain ones', async () => {
		const t = setup({ script: { stop: async () => Promise.reject(new TerminalSegmentRecoveryError('recovery window expired')) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		const result = await t.engine.stop();
		expect(result).toMatchObject({ ok: false, reason: 'network' });
		expect((result as { error: Error }).error.name).toBe('TerminalSegmentRecoveryError');
	});
});
