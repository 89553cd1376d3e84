import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDictationCapture, startNativeDictationCapture } from '$lib/dictation/audio-source.svelte';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

type Call = { cmd: string; args: any };
let calls: Call[];
let answer: (cmd: string, args: any) => unknown;

beforeEach(() => {
	calls = [];
	answer = () => null;
	installFakeHost(window, (cmd: string, args: any) => {
		calls.push({ cmd, args });
		return answer(cmd, args);
	});
});
afterEach(() => {
	removeFakeHost(window);
	vi.useRealTimers();
});

const channelOf = (call: Call) => Number(String(call.args.onPcm).split(':')[1]);
const send = (id: number, message: unknown) => (window as any).__fakeHostSend(id, message);
const pcm = (n: number, rate = 48000) => ({ type: 'pcm', samples: Array.from({ length: n }, () => 0.25), sampleRate: rate, level: 0.25 });

describe('native dictation capture', () => {
	it('starts with a fresh capture id and the channel, resamples 48 kHz with one resampler and flushes on stopped', async () => {
		const out: number[] = [];
		const levels: number[] = [];
		const capture = await startNativeDictationCapture('pulse:mic', { onPcm: (s) => out.push(...s), onLevel: (l) => levels.push(l) });
		const start = calls.find((c) => c.cmd === 'dictation_start')!;
		expect(start.args.captureId).toMatch(/^[0-9a-f-]{36}$/);
		expect(start.args.deviceId).toBe('pulse:mic');
		expect(String(start.args.onPcm)).toMatch(/^__CHANNEL__:\d+$/);
		const id = channelOf(start);
		for (let i = 0; i < 100; i++) send(id, pcm(480));
		expect(capture.inputSampleRate).toBe(48000);
		const stopped = capture.stop();
		await Promise.resolve();
		send(id, { type: 'stopped' });
		await stopped;
		expect(out.length).toBe(16016); // 48,000 samples through one resampler, tail included
		expect(levels).toHaveLength(100);
		expect(calls.find((c) => c.cmd === 'dictation_stop')!.args).toEqual({ captureId: start.args.captureId });
	});

	it.each([
		{ name: 'stopped without a stop request', messages: [{ type: 'stopped' }], ended: 1 },
		{ name: 'an error, then stopped', messages: [{ type: 'error', code: 'capture_lost' }, { type: 'stopped' }], ended: 1 }
	])('$name reports the end once', async ({ messages, ended }) => {
		const onEnded = vi.fn();
		await startNativeDictationCapture(null, { onPcm: () => {}, onLevel: () => {}, onEnded });
		const id = channelOf(calls[0]);
		for (const m of messages) send(id, m);
		expect(onEnded).toHaveBeenCalledTimes(ended);
	});

	it('a stop whose "stopped" never comes rejects with NativeDrainTimeout after 5 s', async () => {
		vi.useFakeTimers();
		const capture = await startNativeDictationCapture(null, { onPcm: () => {}, onLevel: () => {} });
		const stopped = capture.stop();
		const outcome = expect(stopped).rejects.toMatchObject({ name: 'NativeDrainTimeout' });
		await vi.advanceTimersByTimeAsync(4_999);
		await vi.advanceTimersByTimeAsync(1);
		await outcome;
	});

	it('a refused start propagates the command error', async () => {
		answer = (cmd) => {
			if (cmd === 'dictation_start') throw 'capture_busy';
			return null;
		};
		await expect(startNativeDictationCapture(null, { onPcm: () => {}, onLevel: () => {} })).rejects.toBe('capture_busy');
	});
});

describe('dictation capture adapter', () => {
	const granted = (cmd: string) => {
		if (cmd === 'audio_v3_microphone_permission_request' || cmd === 'audio_v3_microphone_permission_status')
			return { supported: true, platform: 'linux', status: 'granted', granted: true, can_prompt: false };
		if (cmd === 'audio_v3_audio_input_devices') return { supported: true, platform: 'linux', devices: [], skipped_device_errors: [] };
		return null;
	};

	it('a native rejection (a bare string) surfaces as CaptureError', async () => {
		const native = vi.fn(async () => Promise.reject('microphone_unavailable'));
		answer = granted;
		const capture = createDictationCapture({ onPcm: () => {}, onLevel: () => {} }, { native, browser: vi.fn(), desktop: true });
		expect(await capture.start()).toBe(false);
		expect(capture.errorName).toBe('CaptureError');
	});

	it('a cancel during the start stops the engine once it is up and suppresses its audio', async () => {
		answer = granted;
		let up!: () => void;
		const stop = vi.fn(async () => {});
		const onPcm = vi.fn();
		let forward!: { onPcm(s: Int16Array): void };
		const native = vi.fn(async (_id: string | null, h: any) => {
			forward = h;
			await new Promise<void>((r) => (up = r));
			return { inputSampleRate: 48000, stop };
		});
		const capture = createDictationCapture({ onPcm, onLevel: () => {} }, { native, browser: vi.fn(), desktop: true });
		const started = capture.start();
		await vi.waitFor(() => expect(native).toHaveBeenCalled());
		const cancelled = capture.cancel();
		up();
		expect(await started).toBe(false);
		await cancelled;
		forward.onPcm(new Int16Array(4));
		expect(onPcm).not.toHaveBeenCalled();
		expect(stop).toHaveBeenCalledOnce();
	});
});
