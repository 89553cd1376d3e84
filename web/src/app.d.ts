// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	namespace App {}
	interface Window {
		/** Installed by the boot page: applies a theme mode to <html>. */
		applyTheme?: (mode: 'light' | 'dark' | 'system') => void;
		/** Installed by the boot page in the desktop shell only: disarms the start-up watchdog. */
		__nuvraMarkBootReady?: () => void;
		/** The boot page's watchdog is told while the keyring's first answer is pending. */
		__nuvraBootKeyringWait?: (pending: boolean) => void;
	}
}

export {};
