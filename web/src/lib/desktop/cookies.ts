import { isDesktopShell } from '$lib/env';

/** The first cookie of that name, percent-decoded; null when absent or without a document. */
export function readCookie(name: string): string | null {
	if (typeof document === 'undefined') return null;
	let cookies: string;
	try {
		cookies = document.cookie;
	} catch {
		return null;
	}
	const prefix = `${name}=`;
	for (const entry of cookies.split('; ')) {
		if (!entry.startsWith(prefix)) continue;
		const raw = entry.slice(prefix.length);
		// A malformed value from another page of the domain must not stop the client starting.
		try {
			return decodeURIComponent(raw);
		} catch {
			return raw;
		}
	}
	return null;
}

/** Writes a cookie for the service's own pages; nothing in the desktop shell. */
export function writeCookie(name: string, value: string, maxAgeSeconds: number): void {
	if (isDesktopShell() || typeof document === 'undefined') return;
	let cookie = `${name}=${encodeURIComponent(value)}; path=/; max-age=${maxAgeSeconds}; SameSite=Lax`;
	if (window.location.protocol === 'https:') cookie += '; Secure';
	document.cookie = cookie;
}
