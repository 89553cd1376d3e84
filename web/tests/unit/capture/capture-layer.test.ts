import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claimAudioCapture, currentAudioCaptureOwner } from '$lib/recording/shared/capture/claim.svelte';
import {
	classifyCaptureError,
	formatElapsedClock,
	lostAudioText,
	meterDisplayLevel,
	nextMeterLevel
} from '$lib/recording/shared/capture/display';
import { nativeLostSeconds } from '$lib/recording/legacy/native';
import { createCaptureLostWatchdog, isCaptureSignalLost } from '$lib/recording/shared/capture/watchdog.svelte';
import {
	BROWSER_MICROPHONE_KEY,
	DEFAULT_MICROPHONE_VALUE,
	NATIVE_MICROPHONE_KEY,
	createBrowserMicrophoneSource,
	createMicrophoneSelection,
	createNativeMicrophoneSource,
	mapNativePermission,
	type MicrophoneSource,
	type EnumerateResult,
	type PermissionResult
} from '$lib/recording/shared/capture/microphone-selection.svelte';
import { createCaptureStarter } from '$lib/recording/shared/capture/capture-starter.svelte';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

function scriptedSource(
	over: Partial<MicrophoneSource> & { devices?: EnumerateResult; permission?: PermissionResult } = {}
): MicrophoneSource {
	return {
		storageKey: 'test:mic',
		labelsRequirePermission: false,
		enumerate: async () => over.devices ?? { kind: 'ok', devices: [] },
		requestPermission: async () => over.permission ?? { kind: 'granted' },
		subscribeDeviceChanges: () => () => {},
		...over
	};
}

const mic = (deviceId: string, label: string) => ({ deviceId, groupId: '', label });

beforeEach(() => localStorage.clear());

describe('capture claim', () => {
	it('has one owner at a time and ignores a stale release', () => {
		const release = claimAudioCapture('recording');
		expect(release).toBeTypeOf('function');
		expect(currentAudioCaptureOwner.value).toBe('recording');
		expect(claimAudioCapture('dictation')).toBeNull();
		release!();
		const second = claimAudioCapture('dictation');
		expect(currentAudioCaptureOwner.value).toBe('dictation');
		release!(); // stale: the dictation claim stays
		expect(currentAudioCaptureOwner.value).toBe('dictation');
		second!();
		expect(currentAudioCaptureOwner.value).toBeNull();
	});
});

describe('display helpers', () => {
	it.each([
		[3.2, 'en', '3.2 s of audio lost'],
		[3.2, 'fr', '3,2 s d’audio perdues'],
		[12, 'en', '12 s of audio lost']
	] as const)('%s s lost reads, in %s, "%s"', (seconds, locale, text) => {
		expect(lostAudioText(seconds, locale)).toBe(text);
	});

	it('the legacy path counts dropped callbacks at the source rate and ten seconds per unstored segment, rounded up', () => {
		const stats = (dropped_frames: number, segment_storage_error_count: number) =>
			({ source_sample_rate_hz: 48000, dropped_frames, segment_storage_error_count }) as Parameters<typeof nativeLostSeconds>[0];
		expect(nativeLostSeconds(stats(0, 0))).toBe(0);
		expect(nativeLostSeconds(stats(4096, 0))).toBe(0.1);
		expect(nativeLostSeconds(stats(48000 * 3, 1))).toBe(13);
		expect(nativeLostSeconds(null)).toBe(0);
	});

	it.each([
		[null, 0],
		[Number.NaN, 0],
		[0, 0],
		[0.001, 0],
		[0.1, 2 / 3],
		[1, 1],
		[1.5, 1]
	])('meter level of %s is %f', (rms, level) => expect(meterDisplayLevel(rms)).toBeCloseTo(level, 9));

	it('keeps the meter still for a change under one step, and moves it for a larger one', () => {
		expect(meterDisplayLevel(0.105)).toBe(meterDisplayLevel(0.1)); // +0.4 dB
		expect(meterDisplayLevel(0.13)).toBeGreaterThan(meterDisplayLevel(0.1)); // +2.3 dB
	});

	// dB of full scale → RMS.
	const rms = (db: number) => 10 ** (db / 20);
	it.each([
		['a steady signal jittering across a step edge', [-20, -19.2, -21, -20.9, -19.5, -20.5], [-20, -20, -20, -20, -20, -20]],
		['a voice rising and falling', [-40, -25, -12, -30, -30.5], [-40, -24, -12, -30, -30]],
		['a move just over one step', [-20, -17.8, -20.1], [-20, -18, -20]],
		['silence after speech', [-20, -80, -20], [-20, -80, -20]]
	])('the meter stays still under a step of change: %s', (_, signal, shownDb) => {
		let shown = 0;
		const seen = signal.map((db) => (shown = nextMeterLevel(rms(db), shown)));
		expect(seen).toEqual(shownDb.map((db) => meterDisplayLevel(rms(db))));
	});

	it.each([
		[0, '0:00'],
		[59_999, '0:59'],
		[65_000, '1:05'],
		[3_600_000, '60:00']
	])('clock of %i ms is %s', (ms, text) => expect(formatElapsedClock(ms)).toBe(text));

	it.each([
		['PreferredMicrophoneUnavailable', 'preferred-unavailable'],
		['NotAllowedError', 'permission-denied'],
		['SecurityError', 'permission-denied'],
		['NotFoundError', 'device-missing'],
		['OverconstrainedError', 'device-missing'],
		['NotReadableError', 'device-unavailable'],
		['AbortError', 'device-unavailable'],
		['TrackStartError', 'device-unavailable'],
		['NativeRecorderInactive', 'device-unavailable'],
		['toString', 'generic'],
		[null, 'generic']
	])('classifies %s as %s', (name, cls) => expect(classifyCaptureError(name)).toBe(cls));
});

describe('lost-signal watchdog', () => {
	afterEach(() => vi.useRealTimers());

	it('counts more than 3 s without audio as lost', () => {
		expect(isCaptureSignalLost(0, 3000)).toBe(false);
		expect(isCaptureSignalLost(0, 3001)).toBe(true);
	});

	it('checks every second and recovers on audio', () => {
		vi.useFakeTimers();
		const dog = createCaptureLostWatchdog();
		dog.start();
		vi.advanceTimersByTime(3000);
		expect(dog.lost).toBe(false);
		vi.advanceTimersByTime(1000);
		expect(dog.lost).toBe(true);
		dog.notePcm();
		expect(dog.lost).toBe(false);
		dog.stop();
		vi.advanceTimersByTime(10_000);
		expect(dog.lost).toBe(false);
	});
});

describe('microphone selection', () => {
	it('reconciles a preference found by label under a new id, and stores the new id', async () => {
		localStorage.setItem(
			'test:mic',
			JSON.stringify({ deviceId: 'old', groupId: 'g', label: ' USB Mic ', savedAt: '2026-01-01T00:00:00.000Z' })
		);
		const sel = createMicrophoneSelection(
			scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'Built-in'), mic('new', 'USB Mic')] } })
		);
		expect(await sel.refresh()).toBe(true);
		expect(sel.captureDeviceId).toBe('new');
		expect(sel.preferredUnavailable).toBe(false);
		expect(JSON.parse(localStorage.getItem('test:mic')!)).toEqual({
			deviceId: 'new',
			groupId: 'g',
			label: 'USB Mic',
			savedAt: '2026-01-01T00:00:00.000Z'
		});
	});

	it.each([
		{ name: 'no preference', stored: null, devices: [mic('a', 'A')], capture: null, unavailable: false },
		{ name: 'missing from a list', stored: { deviceId: 'x', label: 'Gone' }, devices: [mic('a', 'A')], capture: null, unavailable: true },
		{ name: 'empty list: tried as stored', stored: { deviceId: 'x', label: 'Gone' }, devices: [], capture: 'x', unavailable: false },
		{ name: 'blank id counts as none', stored: { deviceId: '  ', label: 'A' }, devices: [mic('a', 'A')], capture: null, unavailable: false }
	])('capture device: $name', async ({ stored, devices, capture, unavailable }) => {
		if (stored) localStorage.setItem('test:mic', JSON.stringify(stored));
		const sel = createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices } }));
		await sel.refresh();
		expect(sel.captureDeviceId).toBe(capture);
		expect(sel.preferredUnavailable).toBe(unavailable);
	});

	it('stores a listed device, ignores an unknown one, and the default sentinel removes the key', async () => {
		const sel = createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'A')] } }));
		await sel.refresh();
		sel.selectedValue = 'nope';
		expect(localStorage.getItem('test:mic')).toBeNull();
		sel.selectedValue = 'a';
		expect(sel.selectedValue).toBe('a');
		expect(JSON.parse(localStorage.getItem('test:mic')!)).toMatchObject({ deviceId: 'a', label: 'A' });
		sel.selectedValue = DEFAULT_MICROPHONE_VALUE;
		expect(localStorage.getItem('test:mic')).toBeNull();
		expect(sel.selectedValue).toBe(DEFAULT_MICROPHONE_VALUE);
	});

	it('a capture on the system default is named after the device it opened, for the whole capture', async () => {
		let systemDefault = 'Built-in Audio Analog Stereo';
		const sel = createMicrophoneSelection(scriptedSource({ defaultDeviceLabel: async () => systemDefault }));
		expect(sel.openedDefaultLabel).toBeNull();
		await sel.noteCaptureOpened!();
		expect(sel.openedDefaultLabel).toBe('Built-in Audio Analog Stereo');
		systemDefault = 'USB Headset';
		expect(sel.openedDefaultLabel).toBe('Built-in Audio Analog Stereo');
		sel.noteCaptureEnded!();
		expect(sel.openedDefaultLabel).toBeNull();
	});

	it('a chosen device, a list that cannot say, or an answer after the end names nothing', async () => {
		localStorage.setItem('test:mic', JSON.stringify({ deviceId: 'a', groupId: '', label: 'A', savedAt: '' }));
		const chosen = createMicrophoneSelection(scriptedSource({ defaultDeviceLabel: async () => 'Other' }));
		await chosen.noteCaptureOpened!();
		expect(chosen.openedDefaultLabel).toBeNull();
		localStorage.clear();

		const failing = createMicrophoneSelection(
			scriptedSource({
				defaultDeviceLabel: async () => {
					throw new Error('no list');
				}
			})
		);
		await failing.noteCaptureOpened!();
		expect(failing.openedDefaultLabel).toBeNull();

		let answer: (label: string) => void = () => {};
		const late = createMicrophoneSelection(scriptedSource({ defaultDeviceLabel: () => new Promise((r) => (answer = r)) }));
		const opened = late.noteCaptureOpened!();
		late.noteCaptureEnded!();
		answer('Built-in');
		await opened;
		expect(late.openedDefaultLabel).toBeNull();
	});

	it('treats unreadable stored JSON as no preference', async () => {
		localStorage.setItem('test:mic', '{not json');
		const sel = createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'A')] } }));
		await sel.refresh();
		expect(sel.selectedValue).toBe(DEFAULT_MICROPHONE_VALUE);
	});

	it.each([
		{ answer: { kind: 'denied', errorName: 'NotAllowedError' } as const, status: 'permission_denied', permission: 'denied' },
		{ answer: { kind: 'unsupported', errorName: 'NotSupportedError' } as const, status: 'unsupported', permission: 'unsupported' },
		{ answer: { kind: 'error', errorName: 'NotReadableError' } as const, status: 'error', permission: 'unknown' }
	])('a permission answer of $answer.kind gives status $status', async ({ answer, status, permission }) => {
		const sel = createMicrophoneSelection(scriptedSource({ permission: answer }));
		expect(await sel.requestPermissionAndRefresh()).toBe(false);
		expect(sel.status).toBe(status);
		expect(sel.permissionStatus).toBe(permission);
		expect(sel.errorName).toBe(answer.errorName);
	});

	it('leaves out the browser pseudo-devices and duplicates', async () => {
		const media = {
			enumerateDevices: async () => [
				{ kind: 'audioinput', deviceId: 'default', groupId: 'g', label: 'Default' },
				{ kind: 'audioinput', deviceId: 'communications', groupId: 'g', label: 'Comms' },
				{ kind: 'videoinput', deviceId: 'cam', groupId: 'g', label: 'Camera' }
			]
		} as unknown as MediaDevices;
		const sel = createMicrophoneSelection(createBrowserMicrophoneSource(media));
		await sel.refresh();
		expect(sel.devices).toEqual([]);
		expect(sel.permissionStatus).toBe('unknown');
	});

	it.each([
		['granted', 'granted'],
		['denied', 'denied'],
		['restricted', 'denied'],
		['unsupported', 'unsupported'],
		['not_determined', 'unknown'],
		['other', 'unknown']
	])('maps native permission %s to %s', (native, mapped) => expect(mapNativePermission(native)).toBe(mapped));

	describe('native source', () => {
		afterEach(() => removeFakeHost(window));

		it('lists the native devices with trimmed names and the permission', async () => {
			installFakeHost(window, (cmd: string) => {
				if (cmd === 'audio_v3_microphone_permission_status')
					return { supported: true, platform: 'linux', status: 'granted', granted: true, can_prompt: false };
				if (cmd === 'audio_v3_audio_input_devices')
					return {
						supported: true,
						platform: 'linux',
						devices: [
							{ id: 'pulse:mic', name: ' Mic ', is_default: true, default_config: null, default_config_error: null, supported_configs: [] }
						],
						skipped_device_errors: []
					};
				throw 'unexpected';
			});
			const source = createNativeMicrophoneSource();
			expect(source.storageKey).toBe(NATIVE_MICROPHONE_KEY);
			expect(await source.enumerate()).toEqual({
				kind: 'ok',
				devices: [{ deviceId: 'pulse:mic', groupId: '', label: 'Mic' }],
				permission: 'granted'
			});
		});

		it.each([
			[
				{ supported: false, status: 'granted', granted: false },
				{ kind: 'unsupported', errorName: 'NotSupportedError' }
			],
			[
				{ supported: true, status: 'restricted', granted: false },
				{ kind: 'denied', errorName: 'MicrophoneRestricted' }
			],
			[
				{ supported: true, status: 'denied', granted: false },
				{ kind: 'denied', errorName: 'NotAllowedError' }
			],
			[
				{ supported: true, status: 'not_determined', granted: false },
				{ kind: 'error', errorName: 'NotAllowedError' }
			],
			[{ supported: true, status: 'granted', granted: true }, { kind: 'granted' }]
		])('a permission request answered %o gives %o', async (answer, result) => {
			installFakeHost(window, () => ({ platform: 'linux', can_prompt: false, ...answer }));
			expect(await createNativeMicrophoneSource().requestPermission()).toEqual(result);
		});

		it('a failing command is an error named UnknownError (bare string rejection)', async () => {
			installFakeHost(window, () => {
				throw 'Failed to list input devices: Connection refused';
			});
			expect(await createNativeMicrophoneSource().enumerate()).toEqual({ kind: 'error', errorName: 'UnknownError' });
		});
	});

	it('the browser source keeps its own key', () =>
		expect(createBrowserMicrophoneSource(undefined).storageKey).toBe(BROWSER_MICROPHONE_KEY));
});

describe('capture starter', () => {
	it('refuses to open another microphone when the preferred one is missing', async () => {
		localStorage.setItem('test:mic', JSON.stringify({ deviceId: 'gone', label: 'Gone' }));
		const engine = { start: vi.fn(async () => true), stop: vi.fn() };
		const starter = createCaptureStarter(
			engine,
			createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'A')] } }))
		);
		expect(await starter.start()).toBe(false);
		expect(starter.startRefusalReason).toBe('PreferredMicrophoneUnavailable');
		expect(engine.start).not.toHaveBeenCalled();
	});

	it('never starts the engine when cancelled during a slow permission prompt', async () => {
		let grant!: (r: PermissionResult) => void;
		const source = scriptedSource({ requestPermission: () => new Promise((r) => (grant = r)) });
		const engine = { start: vi.fn(async () => true), stop: vi.fn() };
		const starter = createCaptureStarter(engine, createMicrophoneSelection(source));
		const started = starter.start();
		expect(starter.starting).toBe(true);
		starter.cancel();
		grant({ kind: 'granted' });
		expect(await started).toBe(false);
		expect(engine.start).not.toHaveBeenCalled();
	});

	it('stops an engine that came up after a cancel', async () => {
		let up!: (v: boolean) => void;
		const engine = { start: vi.fn(() => new Promise<boolean>((r) => (up = r))), stop: vi.fn() };
		const starter = createCaptureStarter(
			engine,
			createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'A')] } }))
		);
		const started = starter.start();
		await vi.waitFor(() => expect(engine.start).toHaveBeenCalledWith(null));
		starter.cancel();
		up(true);
		expect(await started).toBe(false);
		expect(engine.stop).toHaveBeenCalledOnce();
	});

	it('passes the matched device and the engine result', async () => {
		localStorage.setItem('test:mic', JSON.stringify({ deviceId: 'a', label: 'A' }));
		const engine = { start: vi.fn(async () => true), stop: vi.fn() };
		const starter = createCaptureStarter(
			engine,
			createMicrophoneSelection(scriptedSource({ devices: { kind: 'ok', devices: [mic('a', 'A')] } }))
		);
		expect(await starter.start()).toBe(true);
		expect(engine.start).toHaveBeenCalledWith('a');
		expect(starter.starting).toBe(false);
	});
});
