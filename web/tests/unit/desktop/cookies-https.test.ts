// @vitest-environment-options {"url": "https://app.nuvra.example/dashboard"}
import { describe, expect, it } from 'vitest';
import { writeCookie } from '$lib/desktop/cookies';
import { getWebSocketBaseUrl } from '$lib/env';

describe('on an https page', () => {
	it('writeCookie adds Secure', () => {
		const written: string[] = [];
		Object.defineProperty(document, 'cookie', { configurable: true, get: () => '', set: (v: string) => written.push(v) });
		writeCookie('nuvra_theme', 'dark', 63072000);
		expect(written).toEqual(['nuvra_theme=dark; path=/; max-age=63072000; SameSite=Lax; Secure']);
	});

	it('the WebSocket origin is wss with the page host', () => {
		expect(getWebSocketBaseUrl()).toBe('wss://app.nuvra.example');
	});
});
