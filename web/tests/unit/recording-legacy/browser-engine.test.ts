// The legacy path's engine in a browser: the page's capture (a scripted stand-in that hands
// out 8,192-byte chunks) feeding the real upload session over the real IndexedDB store
// (fake-indexeddb), against a scripted service.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import type { LegacyRecordingEvent } from '$lib/recording/legacy/engine';
import { createLegacySessionRecorder } from '$lib/recording/legacy/recorder.svelte';
import type { BrowserPcmCapture, CaptureStartResult } from '$lib/recording/legacy/browser-capture.svelte';
import { createIndexedDbRecordingStorage } from '$lib/recording/legacy/storage';
import type { LegacySegmentService, SegmentMetadata } from '$lib/recording/legacy/service';
import { RecordingStorageQuotaError, RecordingUploadSession, REQUIRED_STORAGE_BYTES } from '$lib/recording/legacy/upload-session';
import { fakeMicrophones, refusal, scriptedService, serviceRecording } from './fakes';

beforeEach(() => {
	vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'], now: new Date('2026-12-16T10:00:00.000Z') });
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function pageCapture(startError?: unknown) {
	let chunkHandler: ((chunk: ArrayBuffer) => void) | null = null;
	let lostHandler: ((reason: 'microphone_disconnected') => void) | null = null;
	const s = { isRecording: false, duration: 0, deviceDisconnected: false, samples: 0 };
	const capture = {
		start: vi.fn(async (deviceId: string | null = null): Promise<CaptureStartResult> => {
			if (startError) throw startError;
			s.isRecording = true;
			return { requestedDeviceId: deviceId, actualDeviceId: 'mic-1', actualDeviceLabel: 'Fake microphone', usedFallback: false };
		}),
		stop: vi.fn(async () => {
			s.isRecording = false;
		}),
		setChunkHandler: (h: typeof chunkHandler) => void (chunkHandler = h),
		setCaptureLostHandler: (h: typeof lostHandler) => void (lostHandler = h),
		get isRecording() {
			return s.isRecording;
		},
		get duration() {
			return Math.floor(s.samples / 16000);
		},
		audioLevel: 0.1,
		deviceLabel: 'Fake microphone',
		deviceId: 'mic-1',
		get deviceDisconnected() {
			return s.deviceDisconnected;
		},
		hasReceivedSignal: true,
		signalLost: false,
		wakeLockStatus: 'active' as const,
		audioContextState: 'running',
		audioSuspensionCount: 0,
		sampleDeficitMs: 0
	};
	return {
		capture: capture as unknown as BrowserPcmCapture,
		spy: capture,
		chunks(n: number) {
			for (let i = 0; i < n; i++) {
				s.samples += 4096;
				chunkHandler?.(new Int16Array(4096).fill(i).buffer);
			}
		},
		loseTrack() {
			s.deviceDisconnected = true;
			lostHandler?.('microphone_disconnected');
		}
	};
}

function segmentApi() {
	const confirmed = new Map<number, number>();
	const api: LegacySegmentService = {
		uploadUrl: async (_u, m: SegmentMetadata) => ({ upload_url: `https://x.invalid/${m.segment_index}`, method: 'PUT', headers: {} }),
		putBytes: async () => {},
		complete: async (_u, m) => void confirmed.set(m.segment_index, m.byte_size),
		status: async () => ({
			confirmed_segment_indexes: [...confirmed.keys()],
			confirmed_segment_count: confirmed.size,
			audio_segments_closed_at: null,
			recording_status: 'recording'
		})
	};
	return { api, confirmed };
}

function setup(options: { script?: Parameters<typeof scriptedService>[0]; startError?: unknown; quota?: number } = {}) {
	const storage = createIndexedDbRecordingStorage(new IDBFactory());
	const service = scriptedService(options.script);
	const page = pageCapture(options.startError);
	const segments = segmentApi();
	const sessions: RecordingUploadSession[] = [];
	const engine = createLegacySessionRecorder({
		service: service.service,
		storage,
		capture: { start: vi.fn(), stop: vi.fn(), status: vi.fn() },
		power: { acquire: vi.fn(), release: vi.fn() },
		sync: { connect: vi.fn(), disconnect: vi.fn(), flush: vi.fn() },
		microphones: fakeMicrophones(),
		desktop: false,
		browserCapture: page.capture,
		createUploadSession: (o) => {
			const session = new RecordingUploadSession({
				...o,
				storage,
				segments: segments.api,
				wait: async () => {},
				readiness: async () => {
					const available = options.quota ?? 10 ** 10;
					return {
						sufficient: available >= REQUIRED_STORAGE_BYTES,
						persistent: true,
						availableBytes: available,
						requiredBytes: REQUIRED_STORAGE_BYTES,
						reason: 'persistent_granted'
					};
				}
			});
			sessions.push(session);
			return session;
		},
		randomUuid: () => 'client-1'
	});
	const events: LegacyRecordingEvent[] = [];
	engine.subscribe((e) => events.push(e));
	const updates = () => events.filter((e) => e.type === 'recording-updated').map((e) => (e as { source: string }).source);
	const settle = async () => {
		for (const s of sessions) await s.uploadsSettled();
	};
	return { engine, storage, service, page, segments, events, updates, settle };
}

describe('the browser back end', () => {
	it('records, cuts 327,680-byte segments, declares their count and leaves IndexedDB empty', async () => {
		const t = setup();
		const started = await t.engine.start({ sessionUuid: 'session-1' });
		expect(started).toMatchObject({ ok: true, recording: { uuid: 'rec-1', status: 'recording' } });
		expect(t.engine.phase).toBe('recording');
		expect(t.engine.canStop).toBe(true);
		expect(t.engine.liveCapture).toMatchObject({
			isRecording: true,
			deviceLabel: 'Fake microphone',
			runtimeStatus: 'live',
			wakeLockStatus: 'active'
		});
		expect(t.page.spy.start).toHaveBeenCalledWith(null);
		expect(await t.storage.getRecording('rec-1')).toMatchObject({ status: 'active', ownerClientId: 'client-1', sessionUuid: 'session-1' });
		t.page.chunks(85);
		await vi.waitFor(() => expect(t.segments.confirmed.size).toBe(2));
		const stopped = await t.engine.stop();
		expect(stopped.ok).toBe(true);
		expect(t.service.of('stop')[0].args[1]).toMatchObject({ client_instance_id: 'client-1', segment_count: 3 });
		await t.settle();
		expect([...t.segments.confirmed]).toEqual([
			[0, 327_680],
			[1, 327_680],
			[2, 40_960]
		]);
		await vi.waitFor(async () => expect(await t.storage.getAllRecordings()).toEqual([]));
		expect(await t.storage.getAllSegments()).toEqual([]);
		// The stop request's answer, then the stop manifest's.
		expect(t.updates()).toEqual(['start', 'confirm', 'stop', 'stop']);
		expect(t.engine.phase).toBe('idle');
		expect(t.page.spy.stop).toHaveBeenCalled();
	});

	it.each([
		{ name: 'microphone refused', startError: new DOMException('denied', 'NotAllowedError'), reason: 'microphone', cancelled: true },
		{ name: 'no microphone', startError: new DOMException('none', 'NotFoundError'), reason: 'microphone', cancelled: true },
		{ name: 'worklet failed to load', startError: new DOMException('worklet', 'AbortError'), reason: 'microphone', cancelled: true },
		{ name: 'too little storage', quota: 1_000, reason: 'storage', cancelled: true },
		{
			name: 'confirm refused',
			script: { confirm: async () => Promise.reject(refusal(409, 'conflict')) },
			reason: 'start',
			cancelled: true
		},
		{
			name: 'session busy',
			script: { create: async () => Promise.reject(refusal(409, 'conflict')) },
			reason: 'already_active',
			cancelled: false
		}
	])(
		'a failed start ($name): reason $reason, the service recording cancelled, nothing kept',
		async ({ startError, quota, script, reason, cancelled }) => {
			const t = setup({ startError, quota, script: script as Parameters<typeof scriptedService>[0] });
			const result = await t.engine.start({ sessionUuid: 'session-1' });
			expect(result).toMatchObject({ ok: false, reason });
			if (reason === 'storage') expect((result as { error: unknown }).error).toBeInstanceOf(RecordingStorageQuotaError);
			expect(t.engine.phase).toBe('idle');
			expect(t.engine.recording).toBeNull();
			expect(t.service.of('cancel')).toHaveLength(cancelled ? 1 : 0);
			if (cancelled) expect(t.updates()).toEqual(['start', 'setup_cancel']);
			expect(await t.storage.getAllRecordings()).toEqual([]);
			expect(t.page.capture.isRecording).toBe(false);
		}
	);

	it('the service asking to stop: unhealthy, capture ended, audio kept; a later stop declares every segment', async () => {
		let cont = true;
		const t = setup({ script: { heartbeat: async (uuid) => ({ recording: serviceRecording(uuid), should_continue: cont }) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		t.page.chunks(45);
		cont = false;
		await vi.advanceTimersByTimeAsync(5_000);
		await vi.waitFor(() => expect(t.events.some((e) => e.type === 'recording-interrupted')).toBe(true));
		expect(t.engine).toMatchObject({ phase: 'unhealthy', lastFailureReason: 'interrupted' });
		expect(t.page.capture.isRecording).toBe(false);
		// The five chunks past the first segment were kept as a segment of their own.
		await vi.waitFor(async () =>
			expect((await t.storage.getSegments('rec-1')).map((s) => s.byte_size)).toEqual(expect.arrayContaining([40_960]))
		);
		expect(t.engine.canCancel).toBe(true);
		const stopped = await t.engine.stop();
		expect(stopped.ok).toBe(true);
		expect(t.service.of('stop')[0].args[1]).toMatchObject({ segment_count: 2 });
	});

	it('a lost microphone stops the recording by itself and keeps what it heard', async () => {
		const t = setup();
		await t.engine.start({ sessionUuid: 'session-1' });
		t.page.chunks(10);
		t.page.loseTrack();
		await vi.waitFor(() => expect(t.engine.phase).toBe('idle'));
		expect(t.events.map((e) => e.type)).toContain('recording-capture-lost');
		expect(t.service.of('stop')[0].args[1]).toMatchObject({ segment_count: 1 });
		await t.settle();
		expect([...t.segments.confirmed]).toEqual([[0, 81_920]]);
	});

	it('cancel tells the service and deletes the local audio; a refused cancel keeps recording', async () => {
		let refuse = true;
		const t = setup({
			script: {
				cancel: async (uuid) => (refuse ? Promise.reject(refusal(400, 'invalid')) : serviceRecording(uuid, { status: 'cancelled' }))
			}
		});
		await t.engine.start({ sessionUuid: 'session-1' });
		t.page.chunks(41);
		expect(await t.engine.cancel()).toMatchObject({ ok: false, reason: 'cancel' });
		expect(t.engine.phase).toBe('recording');
		refuse = false;
		expect(await t.engine.cancel()).toMatchObject({ ok: true });
		expect(t.engine.phase).toBe('idle');
		await t.settle();
		expect(await t.storage.getAllRecordings()).toEqual([]);
		expect(await t.storage.getAllSegments()).toEqual([]);
	});

	it('a stop manifest that does not reach the service: unhealthy with reason network, the local record pending stop for recovery', async () => {
		const t = setup({ script: { stop: async () => Promise.reject(new TypeError('Failed to fetch')) } });
		await t.engine.start({ sessionUuid: 'session-1' });
		t.page.chunks(3);
		const result = await t.engine.stop();
		expect(result).toMatchObject({ ok: false, reason: 'network' });
		expect(t.engine).toMatchObject({ phase: 'unhealthy', lastFailureReason: 'network' });
		expect(await t.storage.getRecording('rec-1')).toMatchObject({
			status: 'pending_stop',
			expectedSegmentCount: 1,
			stopManifestDeclaredAt: null
		});
	});
});
