import { afterEach, describe, expect, it } from 'vitest';
import { getApiBaseUrl, getWebSocketBaseUrl, isDesktopHost, isDesktopShell, DESKTOP_APP_VERSION } from '$lib/env';
import { buildSettings } from '$lib/settings';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

afterEach(() => removeFakeHost(window));

describe('host detection', () => {
	it('is a browser without the host marker', () => {
		expect(isDesktopHost()).toBe(false);
		expect(isDesktopShell()).toBe(false);
		expect(getApiBaseUrl()).toBe('');
	});

	it('is the desktop shell with the marker, tested anew on every call', () => {
		installFakeHost(window);
		expect(isDesktopHost()).toBe(true);
		expect(isDesktopShell()).toBe(true);
		expect(getApiBaseUrl()).toBe(buildSettings.apiOrigin);
		removeFakeHost(window);
		expect(isDesktopHost()).toBe(false);
	});

	it('the browser WebSocket origin follows the page (plain http here)', () => {
		expect(getWebSocketBaseUrl()).toBe(`ws://${window.location.host}`);
	});

	it('the desktop WebSocket origin is the API origin with a WebSocket scheme', () => {
		installFakeHost(window);
		expect(getWebSocketBaseUrl()).toBe(buildSettings.apiOrigin.replace(/^https:/, 'wss:'));
		expect(getWebSocketBaseUrl().startsWith('wss://')).toBe(true);
	});

	it('the version is a MAJOR.MINOR.PATCH text', () => expect(DESKTOP_APP_VERSION).toMatch(/^\d+\.\d+\.\d+$/));
});
