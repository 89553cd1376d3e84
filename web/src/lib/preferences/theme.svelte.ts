// The theme preference: light, dark or following the system.
import { readCookie, writeCookie } from '$lib/desktop/cookies';
import { readStored, writeStored } from './storage';

export type ThemePreference = 'light' | 'dark' | 'system';
export const THEME_PREFERENCES: readonly ThemePreference[] = Object.freeze(['light', 'dark', 'system'] as const);
export const THEME_KEY = 'nuvra_theme';
const THEME_COOKIE_MAX_AGE = 63072000;
const DARK_QUERY = '(prefers-color-scheme: dark)';

const isThemePreference = (value: unknown): value is ThemePreference => (THEME_PREFERENCES as readonly unknown[]).includes(value);

declare global {
	interface Window {
		applyTheme?: (preference: ThemePreference) => void;
	}
}

function firstPreference(): ThemePreference {
	if (typeof window === 'undefined') return 'system';
	// The cookie is read only when nothing is stored.
	const value = readStored(THEME_KEY) ?? readCookie(THEME_KEY);
	return isThemePreference(value) ? value : 'system';
}

function systemIsDark(): boolean {
	try {
		return window.matchMedia?.(DARK_QUERY).matches ?? false;
	} catch {
		return false;
	}
}

class ThemeStore {
	preference = $state<ThemePreference>(firstPreference());
	#systemDark = $state(typeof window === 'undefined' ? false : systemIsDark());
	readonly isDark = $derived(
		this.preference === 'dark' || (this.preference === 'system' && typeof window !== 'undefined' && this.#systemDark)
	);

	constructor() {
		// Following the system means following its changes too: the toaster must not stay dark
		// on a page that turned light.
		if (typeof window === 'undefined') return;
		try {
			window.matchMedia?.(DARK_QUERY).addEventListener?.('change', (event) => {
				this.#systemDark = event.matches;
			});
		} catch {
			// No media queries: "system" reads as light.
		}
	}

	readonly setTheme = (preference: ThemePreference): void => {
		if (!isThemePreference(preference)) return;
		this.preference = preference;
		this.#systemDark = systemIsDark();
		writeStored(THEME_KEY, preference);
		writeCookie(THEME_KEY, preference, THEME_COOKIE_MAX_AGE);
		window.applyTheme?.(preference);
	};
}

export const themeStore = new ThemeStore();
