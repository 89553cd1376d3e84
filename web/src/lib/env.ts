// Which host the front end runs in, and what follows from it.
import { buildSettings } from './settings';

/** True inside the desktop window: the host installs its marker before any page script runs. */
export function isDesktopHost(): boolean {
	return typeof window !== 'undefined' && '__NUVRA_HOST__' in window;
}

/** Same test as isDesktopHost; used where the transport differs. */
export function isDesktopShell(): boolean {
	return isDesktopHost();
}

/** The API origin in the desktop shell; "" in a browser (requests go to the page's origin). */
export function getApiBaseUrl(): string {
	return isDesktopShell() ? buildSettings.apiOrigin : '';
}

export function getWebSocketBaseUrl(): string {
	if (isDesktopShell()) return buildSettings.apiOrigin.replace(/^http(s?):/, (_, s: string) => `ws${s}:`);
	const secure = window.location.protocol === 'https:';
	return `${secure ? 'wss:' : 'ws:'}//${window.location.host}`;
}

/** The version of the executable, from the same configuration document it is built from. */
export const DESKTOP_APP_VERSION: string = buildSettings.appVersion;
