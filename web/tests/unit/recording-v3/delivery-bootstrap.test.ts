import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authCounters, captureAuthSnapshot, StaleAuthOperationError } from '$lib/credentials/snapshot';
import { bootstrapNativeDelivery, nativeDeliveryBaseUrl } from '$lib/recording/v3/native-delivery';
import { DESKTOP_APP_VERSION } from '$lib/env';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

let calls: { cmd: string; args: any }[];
let onCall: (cmd: string) => void;

beforeEach(() => {
	calls = [];
	onCall = () => {};
	installFakeHost(window, (cmd: string, args: any) => {
		calls.push({ cmd, args });
		onCall(cmd);
		return { configured: true };
	});
});
afterEach(() => removeFakeHost(window));

describe('native delivery bootstrap', () => {
	it('configures delivery with the token, then starts its worker', async () => {
		await bootstrapNativeDelivery('token-1', captureAuthSnapshot());
		expect(calls.map((c) => c.cmd)).toEqual(['audio_v3_delivery_configure', 'audio_v3_delivery_worker_start']);
		expect(calls[0].args).toEqual({
			config: { api_base_url: 'https://localhost:8443', session_token: 'token-1', desktop_version: DESKTOP_APP_VERSION }
		});
	});

	it('a sign-in that changes while configuring stops before the worker starts', async () => {
		onCall = (cmd) => {
			if (cmd === 'audio_v3_delivery_configure') authCounters.bumpRevision();
		};
		await expect(bootstrapNativeDelivery('token-1', captureAuthSnapshot())).rejects.toBeInstanceOf(StaleAuthOperationError);
		expect(calls.map((c) => c.cmd)).toEqual(['audio_v3_delivery_configure']);
	});

	it.each([
		{ api: ' https://api.test/ ', page: 'nuvra://localhost', expected: 'https://api.test' },
		{ api: 'https://api.test//', page: '', expected: 'https://api.test/' },
		{ api: '', page: 'https://app.test/', expected: 'https://app.test' },
		{ api: '  ', page: 'null', expected: null },
		{ api: '', page: '', expected: null }
	])('the API base of "$api" on page $page is $expected', ({ api, page, expected }) => {
		if (expected === null) expect(() => nativeDeliveryBaseUrl(api, page)).toThrow('Native delivery requires an absolute API URL.');
		else expect(nativeDeliveryBaseUrl(api, page)).toBe(expected);
	});
});
