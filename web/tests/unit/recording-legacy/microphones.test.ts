// The engine's microphone choice on the desktop: the shared preference of the capture layer,
// and what a capture start or failure notes on it.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NATIVE_MICROPHONE_KEY, createMicrophoneSelection, type MicrophoneSource } from '$lib/recording/shared/capture';
import { createLegacyMicrophones } from '$lib/recording/legacy/microphones.svelte';
import { createLegacySessionRecorder } from '$lib/recording/legacy/recorder.svelte';
import { createPowerHold } from '$lib/recording/shared/power';
import { fakeCapture, fakeSync, memoryStorage, scriptedService } from './fakes';

const devices = [
	{ deviceId: 'usb-1', groupId: '', label: 'USB microphone' },
	{ deviceId: 'built-in', groupId: '', label: 'Built-in microphone' }
];

function source(listed = devices): MicrophoneSource {
	return {
		storageKey: NATIVE_MICROPHONE_KEY,
		labelsRequirePermission: false,
		enumerate: async () => ({ kind: 'ok', devices: listed, permission: 'granted' }),
		requestPermission: async () => ({ kind: 'granted' }),
		subscribeDeviceChanges: () => () => {}
	};
}

beforeEach(() => localStorage.clear());

describe('legacy microphones', () => {
	it('captures from the preferred device when it is listed', async () => {
		localStorage.setItem(NATIVE_MICROPHONE_KEY, JSON.stringify({ deviceId: 'usb-1', groupId: '', label: 'USB microphone', savedAt: 'x' }));
		const storage = memoryStorage();
		const capture = fakeCapture(storage);
		const microphones = createLegacyMicrophones(createMicrophoneSelection(source()));
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const engine = createLegacySessionRecorder({
			service: scriptedService().service,
			storage,
			capture: capture.control,
			power: createPowerHold({ acquire: async () => {}, release: async () => {} }),
			sync: fakeSync().control,
			microphones,
			desktop: true
		});
		expect(await engine.start({ sessionUuid: 's-1' })).toMatchObject({ ok: true });
		expect(capture.control.start.mock.calls[0][0]).toMatchObject({ device_id: 'usb-1' });
		expect(microphones.lastUsedDeviceLabel).toBe('Desk microphone');
		expect(microphones.permissionStatus).toBe('granted');
	});

	it('falls back to the default device when the preferred one is gone, and says which one was missed', async () => {
		localStorage.setItem(NATIVE_MICROPHONE_KEY, JSON.stringify({ deviceId: 'usb-9', groupId: '', label: 'Old headset', savedAt: 'x' }));
		const microphones = createLegacyMicrophones(createMicrophoneSelection(source()));
		await microphones.refresh();
		expect(microphones.preferredUnavailable).toBe(true);
		expect(microphones.captureDeviceId).toBeNull();
		microphones.noteCaptureStart({ deviceId: 'built-in', label: 'Built-in microphone', usedFallback: true });
		expect(microphones.lastFallbackLabel).toBe('Old headset');
		microphones.selectedValue = 'built-in';
		expect(microphones.lastFallbackLabel).toBe('');
		expect(JSON.parse(localStorage.getItem(NATIVE_MICROPHONE_KEY)!)).toMatchObject({ deviceId: 'built-in' });
	});

	it.each([
		[{ name: 'NotReadableError', message: 'busy' }, 'NotReadableError'],
		['Invalid native input device id: x', 'UnknownError']
	])('notes a capture error by its name: %j', (error, name) => {
		const microphones = createLegacyMicrophones(createMicrophoneSelection(source()));
		microphones.noteCaptureError(error);
		expect(microphones.errorName).toBe(name);
	});
});
