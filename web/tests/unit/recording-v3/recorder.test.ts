import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claimAudioCapture, createMicrophoneSelection, createNativeMicrophoneSource } from '$lib/recording/shared/capture';
import { createAudioV3SessionRecorder, stopOrphanedNativeRecording } from '$lib/recording/v3/recorder.svelte';
import { createNativeAudioV3Engine, RECORDER_STATUS_EVENT } from '$lib/recording/v3/native-engine.svelte';
import { createNativeDelivery } from '$lib/recording/v3/native-delivery';
import { captureAuthSnapshot } from '$lib/credentials/snapshot';
import { replaceSessionToken, resetSessionTokenStateForTests } from '$lib/credentials/session-token';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';
import { answer, nativeAnswers, nativeStatus, offline, scriptedService } from './fakes';

type Call = { cmd: string; args: any };
let calls: Call[];
let respond: (cmd: string, args: any) => unknown;

beforeEach(() => {
	calls = [];
	respond = nativeAnswers();
	installFakeHost(window, (cmd: string, args: any) => {
		calls.push({ cmd, args });
		return respond(cmd, args);
	});
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	vi.spyOn(console, 'info').mockImplementation(() => {});
});
const live: { stop(): Promise<void> }[] = [];
let releaseDictation: (() => void) | null = null;
afterEach(async () => {
	// The page-wide microphone claim outlives a test: give it back.
	respond = nativeAnswers();
	for (const recorder of live.splice(0)) await recorder.stop();
	releaseDictation?.();
	releaseDictation = null;
	removeFakeHost(window);
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const SESSION = '0b9c7a52-4c1e-4d7e-9f0a-2f1f3c4d5e6f';
const cmds = () =>
	calls
		.map((c) => c.cmd)
		.filter((c) => !c.includes('permission') && c !== 'audio_v3_audio_input_devices' && c !== 'audio_v3_recorder_level');

function desktopRecorder(script: Parameters<typeof scriptedService>[0] = {}, online = true) {
	const svc = scriptedService(script);
	const published: string[] = [];
	const recorder = createAudioV3SessionRecorder({
		desktop: true,
		createEngine: (callbacks) => createNativeAudioV3Engine(callbacks),
		delivery: createNativeDelivery(),
		service: svc.service,
		selection: createMicrophoneSelection(createNativeMicrophoneSource()),
		isOnline: () => online,
		clientInstanceId: 'client-1',
		publish: (v) => published.push(v.status)
	});
	live.push(recorder);
	return { recorder, svc, published };
}

describe('desktop recorder start', () => {
	it('has the delivery context written, then declares the native recording and counts as recording', async () => {
		const commandsAtDeclaration: string[][] = [];
		const { recorder, svc, published } = desktopRecorder({
			declare: () => (commandsAtDeclaration.push(cmds()), answer(201, {}))
		});
		expect(await recorder.start(SESSION)).toBe(true);
		// Whatever the service knows, the native worker can stop and deliver, even after a kill.
		expect(commandsAtDeclaration).toEqual([['audio_v3_recorder_start', 'audio_v3_recording_set_delivery_context']]);
		const start = calls.find((c) => c.cmd === 'audio_v3_recorder_start')!;
		const id = start.args.options.recording_id;
		expect(start.args.options).toEqual({ device_id: null, recording_id: expect.stringMatching(/^[0-9a-f-]{36}$/) });
		expect(svc.of('declare')).toEqual([{ op: 'declare', id: SESSION, body: { recording_uuid: id, client_instance_id: 'client-1' } }]);
		expect(calls.find((c) => c.cmd === 'audio_v3_recording_set_delivery_context')!.args).toEqual({
			options: { recording_id: id, session_uuid: SESSION, client_instance_id: 'client-1' }
		});
		expect(recorder).toMatchObject({
			status: 'recording',
			errorName: null,
			sessionUuid: SESSION,
			recordingUuid: id,
			hasActiveCapture: true
		});
		expect(recorder.captureStartedAtMonotonicMs).toEqual(expect.any(Number));
		expect(published).toEqual(['starting', 'recording']);
		// A second start while recording changes nothing.
		expect(await recorder.start(SESSION)).toBe(true);
		expect(calls.filter((c) => c.cmd === 'audio_v3_recorder_start')).toHaveLength(1);
	});

	it.each([
		{ name: 'a network failure', declare: () => offline(), error: 'ConnectionUnavailable' },
		{ name: 'a 409', declare: () => answer(409, undefined, 'recording_already_active'), error: 'RecordingAlreadyActive' },
		{ name: 'a 400', declare: () => answer(400, undefined, 'validation_error'), error: 'DeclareError' }
	])('a declaration refused by $name stops the capture, discards it locally and ends in "$error"', async ({ declare, error }) => {
		const { recorder, svc } = desktopRecorder({ declare });
		expect(await recorder.start(SESSION)).toBe(false);
		const id = calls.find((c) => c.cmd === 'audio_v3_recorder_start')!.args.options.recording_id;
		expect(cmds()).toEqual([
			'audio_v3_recorder_start',
			'audio_v3_recording_set_delivery_context',
			'audio_v3_recorder_stop',
			'audio_v3_recorder_discard_recording'
		]);
		expect(calls.find((c) => c.cmd === 'audio_v3_recorder_discard_recording')!.args).toEqual({ options: { recording_id: id } });
		expect(svc.of('cancel')).toHaveLength(0);
		expect(recorder).toMatchObject({
			status: 'error',
			errorName: error,
			recordingUuid: null,
			captureStartedAtMonotonicMs: null,
			hasActiveCapture: false
		});
	});

	it.each([
		{ name: 'offline', setup: () => desktopRecorder({}, false), error: 'ConnectionUnavailable', native: [] as string[] },
		{
			name: 'the microphone held by dictation',
			setup: () => {
				releaseDictation = claimAudioCapture('dictation');
				return desktopRecorder();
			},
			error: 'CaptureBusy',
			native: [] as string[]
		},
		{
			name: 'a native refusal (an error string)',
			setup: () => {
				respond = nativeAnswers({
					audio_v3_recorder_start: () => {
						throw 'capture_busy';
					},
					audio_v3_recorder_stop: () => {
						throw 'No active recording.';
					}
				});
				return desktopRecorder();
			},
			error: 'UnknownError',
			native: ['audio_v3_recorder_start', 'audio_v3_recorder_stop']
		}
	])('a start refused when $name ends in "$error" without declaring', async ({ setup, error, native }) => {
		const { recorder, svc } = setup();
		expect(await recorder.start(SESSION)).toBe(false);
		expect(recorder).toMatchObject({ status: 'error', errorName: error, hasActiveCapture: false });
		expect(svc.calls).toHaveLength(0);
		expect(cmds()).toEqual(native);
	});

	it('retries the delivery context after 300, 600 and 1,200 ms, then stops and discards without declaring ("DeliveryBeginFailed")', async () => {
		vi.useFakeTimers();
		const attempts: number[] = [];
		respond = nativeAnswers({
			audio_v3_recording_set_delivery_context: () => {
				attempts.push(Date.now());
				throw 'Recording storage is unavailable.';
			}
		});
		const { recorder, svc } = desktopRecorder();
		const started = recorder.start(SESSION);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(await started).toBe(false);
		expect(attempts.slice(1).map((t, i) => t - attempts[i])).toEqual([300, 600, 1_200]);
		// The service never heard of the recording: nothing to report or cancel there.
		expect(svc.calls).toEqual([]);
		expect(cmds().filter((c) => c !== 'audio_v3_recording_set_delivery_context')).toEqual([
			'audio_v3_recorder_start',
			'audio_v3_recorder_stop',
			'audio_v3_recorder_discard_recording'
		]);
		expect(recorder).toMatchObject({ status: 'error', errorName: 'DeliveryBeginFailed', recordingUuid: null });
	});

	it('a worker that cannot be configured after the declaration reports, cancels and discards ("DeliveryBeginFailed")', async () => {
		respond = nativeAnswers({ 'plugin:session-store|session_credentials_store': () => null });
		await replaceSessionToken('token-1', captureAuthSnapshot(), true);
		calls = [];
		respond = nativeAnswers({
			audio_v3_delivery_configure: () => {
				throw new Error('Native delivery requires an absolute HTTP(S) API base URL.');
			}
		});
		try {
			const { recorder, svc } = desktopRecorder();
			expect(await recorder.start(SESSION)).toBe(false);
			const id = calls.find((c) => c.cmd === 'audio_v3_recorder_start')!.args.options.recording_id;
			expect(svc.calls.map((c) => [c.op, c.id])).toEqual([
				['declare', SESSION],
				['incident', id],
				['cancel', id]
			]);
			expect(svc.of('incident')[0].body).toMatchObject({
				source: 'tauri',
				code: 'delivery_begin_failed',
				details: { error_name: 'Error' }
			});
			expect(svc.of('cancel')[0].body).toEqual({ client_instance_id: 'client-1' });
			expect(cmds()).toEqual([
				'audio_v3_recorder_start',
				'audio_v3_recording_set_delivery_context',
				'audio_v3_delivery_configure',
				'audio_v3_recorder_cancel',
				'audio_v3_recorder_discard_recording'
			]);
			expect(recorder).toMatchObject({ status: 'error', errorName: 'DeliveryBeginFailed', recordingUuid: null });
		} finally {
			resetSessionTokenStateForTests();
		}
	});
});

describe('desktop recorder losses', () => {
	it.each([
		{ poll: nativeStatus({ server_invalidated: true }), reason: 'RecordingInvalidated', code: 'tauri_server_invalidated_recording' },
		{ poll: nativeStatus({ capture_lost: true }), reason: 'CaptureLost', code: 'tauri_capture_lost' },
		{ poll: nativeStatus({ active: false }), reason: 'CaptureLost', code: 'tauri_capture_lost' }
	])('a level poll answering $poll while recording reports "$code" and stops natively', async ({ poll, reason, code }) => {
		vi.useFakeTimers();
		const { recorder, svc } = desktopRecorder();
		expect(await recorder.start(SESSION)).toBe(true);
		const id = recorder.recordingUuid;
		respond = nativeAnswers({ audio_v3_recorder_level: () => poll });
		await vi.advanceTimersByTimeAsync(150);
		expect(recorder).toMatchObject({ status: 'capture-lost', errorName: reason, recordingUuid: null, hasActiveCapture: false });
		expect(svc.of('incident').map((c) => [c.id, c.body.code, c.body.details])).toEqual([[id, code, { reason }]]);
		expect(cmds()).toContain('audio_v3_recorder_stop');
		expect(cmds()).not.toContain('audio_v3_recorder_discard_recording');
	});

	it('audio the machine lost is shown for that recording, kept after the stop and cleared by the next start', async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		const id = recorder.recordingUuid;
		expect(recorder.lostAudio).toBeNull();
		respond = nativeAnswers({ audio_v3_recorder_level: () => nativeStatus({ lost_seconds: 3.2 }) });
		await vi.advanceTimersByTimeAsync(150);
		expect(recorder.status).toBe('recording');
		expect(recorder.lostAudio).toEqual({ recordingUuid: id, seconds: 3.2 });
		await recorder.stop();
		expect(recorder.lostAudio).toEqual({ recordingUuid: id, seconds: 3.2 });
		respond = nativeAnswers();
		await recorder.start(SESSION);
		expect(recorder.lostAudio).toBeNull();
		// What the first recording lost stays known for its row, whatever the page records next.
		expect(recorder.lostAudioOf(id!)).toBe(3.2);
		expect(recorder.lostAudioOf(recorder.recordingUuid!)).toBeNull();
		expect(recorder.lostAudioOf('another-page-recording')).toBeNull();
	});

	it('the length a recording ran is kept for its row once it ends, whatever the page records next', async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		const id = recorder.recordingUuid!;
		await vi.advanceTimersByTimeAsync(40_000);
		expect(recorder.recordedMsOf(id)).toBeNull();
		await recorder.stop();
		const recorded = recorder.recordedMsOf(id)!;
		expect(recorded).toBeGreaterThanOrEqual(40_000);
		expect(recorded).toBeLessThan(41_000);
		await recorder.start(SESSION);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(recorder.recordedMsOf(id)).toBe(recorded);
		expect(recorder.recordedMsOf(recorder.recordingUuid!)).toBeNull();
	});

	it('a loss while the declaration is pending is applied once delivery has begun', async () => {
		vi.useFakeTimers();
		let declared!: (v: ReturnType<typeof answer>) => void;
		const { recorder, svc } = desktopRecorder({ declare: () => new Promise((resolve) => (declared = resolve)) });
		const started = recorder.start(SESSION);
		await vi.advanceTimersByTimeAsync(10);
		respond = nativeAnswers({ audio_v3_recorder_level: () => nativeStatus({ capture_lost: true }) });
		await vi.advanceTimersByTimeAsync(250);
		expect(recorder.status).toBe('starting');
		declared(answer(201, {}));
		expect(await started).toBe(false);
		expect(recorder).toMatchObject({ status: 'capture-lost', errorName: 'CaptureLost' });
		expect(cmds()).toContain('audio_v3_recording_set_delivery_context');
		expect(svc.of('incident').map((c) => c.body.code)).toEqual(['tauri_capture_lost']);
		await vi.advanceTimersByTimeAsync(10);
		expect(cmds()).toContain('audio_v3_recorder_stop');
	});
});

describe('desktop recorder told its status by the host', () => {
	const levelPolls = () => calls.filter((c) => c.cmd === 'audio_v3_recorder_level').length;
	const tell = (recordingId: string | null, status: ReturnType<typeof nativeStatus>) =>
		(window as any).__fakeHostEmit(RECORDER_STATUS_EVENT, { recording_id: recordingId, status });

	it('once told, its polls read what it was told and ask the host nothing', async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		await vi.advanceTimersByTimeAsync(250);
		expect(levelPolls()).toBeGreaterThan(0); // not told yet: it asks
		expect(tell(recorder.recordingUuid, nativeStatus({ level: 0.5 }))).toBe(1);
		const asked = levelPolls();
		await vi.advanceTimersByTimeAsync(1_000);
		expect(recorder.level).toBe(0.5);
		tell(recorder.recordingUuid, nativeStatus({ level: 0.05, lost_seconds: 1.5 }));
		await vi.advanceTimersByTimeAsync(1_000);
		expect(levelPolls()).toBe(asked);
		expect(recorder).toMatchObject({ status: 'recording', level: 0.05, lostAudio: { seconds: 1.5 } });
	});

	it.each([
		{ told: nativeStatus({ capture_lost: true }), reason: 'CaptureLost' },
		{ told: nativeStatus({ server_invalidated: true }), reason: 'RecordingInvalidated' },
		{ told: nativeStatus({ active: false, level: 0 }), reason: 'CaptureLost' }
	])('a told status $told ends the recording as "$reason" at the next poll', async ({ told, reason }) => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		tell(recorder.recordingUuid, nativeStatus());
		await vi.advanceTimersByTimeAsync(150);
		tell(recorder.recordingUuid, told);
		await vi.advanceTimersByTimeAsync(150);
		expect(recorder).toMatchObject({ status: 'capture-lost', errorName: reason, hasActiveCapture: false });
		expect(cmds()).toContain('audio_v3_recorder_stop');
	});

	it('once told, a status is taken as it is told, and nothing of the engine ticks in between', async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		tell(recorder.recordingUuid, nativeStatus({ level: 0.5 }));
		await vi.advanceTimersByTimeAsync(150); // what was told during the start is taken
		const timers = vi.getTimerCount();
		tell(recorder.recordingUuid, nativeStatus({ level: 0.05, storage_failing: true }));
		expect(recorder).toMatchObject({ level: 0.05, storageFailing: true });
		await vi.advanceTimersByTimeAsync(1_000);
		expect(vi.getTimerCount()).toBe(timers);
		expect(recorder.status).toBe('recording');
	});

	it('crossings the host held back are heard in order, each with its age, before the status told with them', async () => {
		const engine = createNativeAudioV3Engine({ onLoss: () => {} } as never);
		const heard: [number, number][] = [];
		engine.onLevelChange!((level, agoMs) => heard.push([level, agoMs]));
		expect(await engine.start(null)).toBe(true);
		heard.length = 0;
		(window as any).__fakeHostEmit(RECORDER_STATUS_EVENT, {
			recording_id: engine.recordingId,
			status: nativeStatus({ level: 0.25 }),
			crossings: [
				{ level: 0.0001, ago_ms: 900 },
				{ level: 0.3, ago_ms: 400 },
				{ level: 'loud', ago_ms: 300 }
			]
		});
		expect(heard).toEqual([
			[0.0001, 900],
			[0.3, 400],
			[0.25, 0]
		]);
		await engine.stop();
	});

	it.each(['stop', 'cancel'] as const)('the last status told while the page ends the recording (%s) is not a loss', async (action) => {
		vi.useFakeTimers();
		const onLoss = vi.fn();
		const engine = createNativeAudioV3Engine({ onLoss });
		expect(await engine.start(null)).toBe(true);
		tell(engine.recordingId, nativeStatus());
		await vi.advanceTimersByTimeAsync(150);
		const id = engine.recordingId;
		respond = nativeAnswers({
			[`audio_v3_recorder_${action}`]: () => {
				// The host's watch tells the recording's end before the command answers.
				tell(id, nativeStatus({ active: false, level: 0 }));
				return '/data/recording-audio/v3/r';
			}
		});
		await engine[action]();
		await vi.advanceTimersByTimeAsync(500);
		expect(onLoss).not.toHaveBeenCalled();
		expect(engine.status).toBe('idle');
	});

	it('a host that can no longer tell sends the poll back to asking the command', async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		tell(recorder.recordingUuid, nativeStatus());
		await vi.advanceTimersByTimeAsync(150);
		respond = nativeAnswers({
			audio_v3_recorder_level: () => {
				throw 'Session recorder lock poisoned.';
			}
		});
		(window as any).__fakeHostEmit(RECORDER_STATUS_EVENT, {
			recording_id: recorder.recordingUuid,
			error: 'Session recorder lock poisoned.'
		});
		const asked = levelPolls();
		await vi.advanceTimersByTimeAsync(250);
		expect(levelPolls()).toBeGreaterThan(asked);
	});

	it("another recording's status is not this one's: the poll keeps asking", async () => {
		vi.useFakeTimers();
		const { recorder } = desktopRecorder();
		await recorder.start(SESSION);
		tell('r-of-an-earlier-page', nativeStatus({ capture_lost: true }));
		const asked = levelPolls();
		await vi.advanceTimersByTimeAsync(500);
		expect(levelPolls()).toBeGreaterThan(asked);
		expect(recorder.status).toBe('recording');
	});
});

describe('desktop recorder stop and cancel', () => {
	it.each([
		{ action: 'stop' as const, native: 'audio_v3_recorder_stop', passing: 'stopping' },
		{ action: 'cancel' as const, native: 'audio_v3_recorder_cancel', passing: 'cancelling' }
	])(
		'$action passes through "$passing" to idle and leaves the final delivery to the native worker',
		async ({ action, native, passing }) => {
			const { recorder, svc, published } = desktopRecorder();
			await recorder.start(SESSION);
			const ending = recorder[action]();
			expect(recorder.status).toBe(passing);
			// No start while the stop runs.
			expect(await recorder.start(SESSION)).toBe(false);
			await ending;
			expect(recorder).toMatchObject({ status: 'idle', sessionUuid: null, recordingUuid: null, errorName: null });
			expect(published.slice(-2)).toEqual([passing, 'idle']);
			expect(cmds().slice(-1)).toEqual([native]);
			expect(svc.of('stop')).toHaveLength(0);
			expect(svc.of('cancel')).toHaveLength(0);
		}
	);

	it('a stop without a recording keeps a shown error', async () => {
		const { recorder } = desktopRecorder({}, false);
		await recorder.start(SESSION);
		await recorder.stop();
		expect(recorder).toMatchObject({ status: 'error', errorName: 'ConnectionUnavailable', sessionUuid: null });
	});
});

describe('a native recording left by an earlier page', () => {
	it.each([
		{ running: true, stopped: true },
		{ running: false, stopped: false }
	])('running=$running: stopped (and so delivered) = $stopped', async ({ running, stopped }) => {
		respond = nativeAnswers({ audio_v3_recorder_level: () => (running ? nativeStatus() : nativeStatus({ active: false, level: 0 })) });
		expect(await stopOrphanedNativeRecording()).toBe(stopped);
		expect(calls.some((c) => c.cmd === 'audio_v3_recorder_stop')).toBe(stopped);
	});

	it('shows the capture as lost on the new page', async () => {
		const svc = scriptedService();
		const recorder = createAudioV3SessionRecorder({
			desktop: true,
			createEngine: (callbacks) => createNativeAudioV3Engine(callbacks),
			delivery: createNativeDelivery(),
			service: svc.service,
			selection: createMicrophoneSelection(createNativeMicrophoneSource()),
			stopOrphanedRecording: stopOrphanedNativeRecording
		});
		live.push(recorder);
		await vi.waitFor(() => expect(recorder.status).toBe('capture-lost'));
		expect(recorder.errorName).toBe('CaptureLost');
		expect(calls.map((c) => c.cmd).slice(0, 2)).toEqual(['audio_v3_recorder_level', 'audio_v3_recorder_stop']);
	});
});
