// The engine's hand-over of the session token to the native sync worker, through the real
// credential queue and the bridge.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { captureAuthSnapshot } from '$lib/credentials/snapshot';
import { replaceSessionToken, resetSessionTokenStateForTests } from '$lib/credentials/session-token';
import { DesktopRecordingAuthError } from '$lib/recording/legacy/errors';
import { createNativeSyncControl, nativeSyncBaseUrl } from '$lib/recording/legacy/native-sync';
import { DESKTOP_APP_VERSION } from '$lib/env';

let calls: [string, unknown][] = [];

beforeEach(() => {
	calls = [];
	window.__NUVRA_HOST__ = { invoke: async (cmd: string, args: unknown) => (calls.push([cmd, args]), null) } as unknown as NonNullable<
		Window['__NUVRA_HOST__']
	>;
	resetSessionTokenStateForTests();
});
afterEach(() => {
	delete window.__NUVRA_HOST__;
	resetSessionTokenStateForTests();
});

const sync = () => calls.filter(([cmd]) => cmd.startsWith('recording_native_sync'));

describe('native sync control', () => {
	it('configures the worker with the installed token, then starts it; a new token reaches it too', async () => {
		await replaceSessionToken('T1', captureAuthSnapshot(), true);
		calls = [];
		const control = createNativeSyncControl();
		await control.connect();
		const config = { api_base_url: nativeSyncBaseUrl(), desktop_version: DESKTOP_APP_VERSION };
		expect(sync()).toEqual([
			['recording_native_sync_configure', { config: { ...config, session_token: 'T1' } }],
			['recording_native_sync_worker_start', undefined]
		]);
		calls = [];
		await replaceSessionToken('T2', captureAuthSnapshot(), true);
		expect(sync()).toEqual([
			['recording_native_sync_clear', undefined],
			['recording_native_sync_configure', { config: { ...config, session_token: 'T2' } }],
			['recording_native_sync_worker_start', undefined]
		]);
		calls = [];
		await control.disconnect();
		await replaceSessionToken('T3', captureAuthSnapshot(), true);
		expect(sync()).toEqual([
			['recording_native_sync_worker_stop', undefined],
			['recording_native_sync_clear', undefined]
		]);
	});

	it('refuses without a session token', async () => {
		await expect(createNativeSyncControl().connect()).rejects.toBeInstanceOf(DesktopRecordingAuthError);
		expect(sync()).toEqual([]);
	});

	it.each([
		['https://api.example.test/', 'https://app.test', 'https://api.example.test'],
		['  https://api.example.test//  ', undefined, 'https://api.example.test'],
		['', 'http://127.0.0.1:5173', 'http://127.0.0.1:5173']
	])('uploads to %j (page %j) as %j', (base, origin, expected) => {
		expect(nativeSyncBaseUrl(base, origin)).toBe(expected);
	});

	it('needs an absolute origin', () => {
		expect(() => nativeSyncBaseUrl('', 'null')).toThrow('Native recording sync requires an absolute API URL.');
	});
});
