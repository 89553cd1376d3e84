import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIP_LIMIT_MS } from '$lib/microphone-check/clip-engine.svelte';
import { analyserLevel } from '$lib/microphone-check/browser-clip-engine.svelte';
import { createNativeClipEngine, type NativeClipCommands } from '$lib/microphone-check/native-clip-engine.svelte';
import { canStartMicrophoneCheck, createMicrophoneCheck } from '$lib/microphone-check/microphone-check.svelte';
import type { MicrophoneSelection } from '$lib/recording/shared/capture/microphone-selection.svelte';

function nativeCommands(overrides: Partial<NativeClipCommands> = {}) {
	const log: string[] = [];
	const commands: NativeClipCommands = {
		startClipRecorder: vi.fn(async (o) => (log.push(`start:${o.device_id}`), { active: true, level: 0.01 })),
		getClipRecorderLevel: vi.fn(async () => (log.push('level'), { active: true, level: 0.2 })),
		stopClipRecorder: vi.fn(async () => (log.push('stop'), new ArrayBuffer(44))),
		discardClipRecorder: vi.fn(async () => void log.push('discard')),
		...overrides
	};
	return { commands, log };
}

let now = 0;
const clock = { now: () => now, createObjectUrl: vi.fn(() => 'blob:clip'), revokeObjectUrl: vi.fn() };

beforeEach(() => {
	vi.useFakeTimers();
	now = 1_000_000;
});
afterEach(() => vi.useRealTimers());

// Moves the engine's clock with the timers, 10 ms at a time.
const tick = async (ms: number) => {
	for (let done = 0; done < ms; done += 10) {
		now += 10;
		await vi.advanceTimersByTimeAsync(10);
	}
};

describe('native clip engine', () => {
	it('records, polls the level every 100 ms and hands back a WAV clip', async () => {
		const { commands, log } = nativeCommands();
		const engine = createNativeClipEngine(commands, clock);
		expect(await engine.start('pulse:mic')).toBe(true);
		expect(engine.status).toBe('recording');
		await tick(300);
		expect(log.filter((c) => c === 'level')).toHaveLength(3);
		expect(engine.level).toBe(0.2);
		expect(engine.elapsedMs).toBe(200);
		await engine.stop();
		expect(engine.status).toBe('ready');
		expect(engine.recording).toEqual({ url: 'blob:clip', mimeType: 'audio/wav', durationMs: 300 });
		expect(log[0]).toBe('discard');
		expect(log[1]).toBe('start:pulse:mic');
		expect(log.at(-1)).toBe('stop');
	});

	it('stops by itself at the limit with a duration of exactly 60,000 ms', async () => {
		const { commands } = nativeCommands();
		const engine = createNativeClipEngine(commands, clock);
		await engine.start(null);
		await tick(CLIP_LIMIT_MS + 150);
		expect(engine.status).toBe('ready');
		expect(engine.recording?.durationMs).toBe(CLIP_LIMIT_MS);
	});

	it('a level poll answering inactive is a device-unavailable error', async () => {
		const { commands } = nativeCommands({ getClipRecorderLevel: vi.fn(async () => ({ active: false, level: 0 })) });
		const engine = createNativeClipEngine(commands, clock);
		await engine.start(null);
		await tick(100);
		expect(engine.status).toBe('error');
		expect(engine.errorName).toBe('NativeRecorderInactive');
		expect(engine.level).toBe(0);
	});

	it('keeps start, stop and discard in click order even while a call is slow', async () => {
		let release!: () => void;
		const { commands, log } = nativeCommands({
			startClipRecorder: vi.fn(
				() => new Promise<{ active: boolean; level: number }>((r) => (release = () => (log.push('start'), r({ active: true, level: 0 }))))
			)
		});
		const engine = createNativeClipEngine(commands, clock);
		const started = engine.start(null);
		await vi.advanceTimersByTimeAsync(0);
		const discarded = engine.discard(); // the user gave up while the device opens
		release();
		expect(await started).toBe(false);
		await discarded;
		await vi.advanceTimersByTimeAsync(0);
		// The cancelled start is discarded natively after it answered, never before.
		expect(log).toEqual(['discard', 'start', 'discard', 'discard']);
		expect(engine.status).toBe('idle');
	});

	it.each([
		{ name: 'a bare string rejection', error: 'Selected input device is unavailable.', errorName: 'UnknownError' },
		{ name: 'an inactive answer', error: null, errorName: 'NativeRecorderInactive' }
	])('a failed start ($name) cleans up natively and reports $errorName', async ({ error, errorName }) => {
		const { commands, log } = nativeCommands({
			startClipRecorder: vi.fn(async () => {
				if (error) throw error;
				return { active: false, level: 0 };
			})
		});
		const engine = createNativeClipEngine(commands, clock);
		expect(await engine.start(null)).toBe(false);
		expect(engine.status).toBe('error');
		expect(engine.errorName).toBe(errorName);
		expect(log.at(-1)).toBe('discard');
	});

	it('a failing discard is an error named NativeDiscardError, and a start after it gives up', async () => {
		const { commands } = nativeCommands({ discardClipRecorder: vi.fn(async () => Promise.reject('lock')) });
		const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
		const engine = createNativeClipEngine(commands, clock);
		expect(await engine.start(null)).toBe(false);
		expect(engine.errorName).toBe('NativeDiscardError');
		expect(commands.startClipRecorder).not.toHaveBeenCalled();
		spy.mockRestore();
	});

	it('a new clip releases the previous clip object', async () => {
		const { commands } = nativeCommands();
		const engine = createNativeClipEngine(commands, clock);
		await engine.start(null);
		await engine.stop();
		await engine.start(null);
		expect(clock.revokeObjectUrl).toHaveBeenCalledWith('blob:clip');
	});
});

describe('microphone check', () => {
	// A selection whose permission prompt answers when the test says so.
	function promptingSelection(preferredUnavailable = false) {
		let answer!: (ready: boolean) => void;
		const selection = {
			preferredUnavailable,
			captureDeviceId: 'pulse:mic',
			requestPermissionAndRefresh: vi.fn(() => new Promise<boolean>((r) => (answer = r)))
		} as unknown as MicrophoneSelection;
		return { selection, answer: (ready: boolean) => answer(ready) };
	}

	it('reads starting through the prompt, then follows the engine to a clip and back to idle', async () => {
		const { commands } = nativeCommands();
		const { selection, answer } = promptingSelection();
		const check = createMicrophoneCheck(selection, createNativeClipEngine(commands, clock));
		expect(check.status).toBe('idle');
		const started = check.start();
		expect(check.status).toBe('starting');
		expect(commands.startClipRecorder).not.toHaveBeenCalled();
		answer(true);
		expect(await started).toBe(true);
		expect(check.status).toBe('recording');
		await tick(300);
		expect(check.level).toBe(0.2);
		expect(check.elapsedMs).toBe(200);
		await check.stop();
		expect(check.status).toBe('ready');
		expect(check.recording).toEqual({ url: 'blob:clip', mimeType: 'audio/wav', durationMs: 300 });
		await check.discard();
		expect(check.status).toBe('idle');
		expect(check.recording).toBeNull();
		expect(check.elapsedMs).toBe(0);
	});

	it('a missing remembered microphone refuses the start with its reason, and the engine never opens', async () => {
		const { commands } = nativeCommands();
		const { selection, answer } = promptingSelection(true);
		const check = createMicrophoneCheck(selection, createNativeClipEngine(commands, clock));
		const started = check.start();
		answer(true);
		expect(await started).toBe(false);
		expect(check.status).toBe('idle');
		expect(check.errorName).toBe('PreferredMicrophoneUnavailable');
		expect(commands.startClipRecorder).not.toHaveBeenCalled();
	});

	it('a discard during the prompt leaves the check idle and starts nothing', async () => {
		const { commands } = nativeCommands();
		const { selection, answer } = promptingSelection();
		const check = createMicrophoneCheck(selection, createNativeClipEngine(commands, clock));
		const started = check.start();
		await check.discard();
		answer(true);
		expect(await started).toBe(false);
		expect(check.status).toBe('idle');
		expect(commands.startClipRecorder).not.toHaveBeenCalled();
	});
});

describe('browser level and the start rule', () => {
	it.each([
		[new Uint8Array([]), 0],
		[new Uint8Array([128, 128]), 0],
		[new Uint8Array([0, 255, 0, 255]), Math.sqrt((1 + (127 / 128) ** 2) / 2)]
	])('analyser level of %o', (bytes, level) => expect(analyserLevel(bytes)).toBeCloseTo(level, 9));

	const selection = (over: Partial<MicrophoneSelection>) =>
		({
			status: 'ready',
			permissionStatus: 'granted',
			preferredUnavailable: false,
			devices: [{ deviceId: 'a', groupId: '', label: 'A' }],
			...over
		}) as MicrophoneSelection;
	it.each([
		{ name: 'ready', check: 'idle', sel: {}, session: false, allowed: true },
		{ name: 'session capture active', check: 'idle', sel: {}, session: true, allowed: false },
		{ name: 'stopping', check: 'stopping', sel: {}, session: false, allowed: false },
		{ name: 'list loading', check: 'idle', sel: { status: 'loading' }, session: false, allowed: false },
		{ name: 'permission denied', check: 'error', sel: { permissionStatus: 'denied' }, session: false, allowed: false },
		{ name: 'preferred missing', check: 'idle', sel: { preferredUnavailable: true }, session: false, allowed: false },
		{ name: 'granted with no device', check: 'idle', sel: { devices: [] }, session: false, allowed: false },
		{
			name: 'permission unknown, no list yet',
			check: 'idle',
			sel: { permissionStatus: 'unknown', devices: [] },
			session: false,
			allowed: true
		}
	] as const)('start allowed: $name → $allowed', ({ check, sel, session, allowed }) => {
		expect(canStartMicrophoneCheck({ status: check }, selection(sel as Partial<MicrophoneSelection>), session)).toBe(allowed);
	});
});
