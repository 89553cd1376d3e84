// Local storage that may be missing or throw (a locked-down web view, private browsing):
// reads count as empty, writes are skipped.
export function readStored(key: string): string | null {
	try {
		return window.localStorage.getItem(key);
	} catch {
		return null;
	}
}

export function writeStored(key: string, value: string): void {
	try {
		window.localStorage.setItem(key, value);
	} catch {
		// The preference then lives for this page only.
	}
}
