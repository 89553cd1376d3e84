// Test hooks: objects a test harness reads or drives from outside the page. They exist only
// when the harness put `window.__nuvraTestHooks` there before the app started; product modules
// register through this module and never read a hook back.

declare global {
	interface Window {
		/** Present only when a test defines it before the app starts. */
		__nuvraTestHooks?: Record<string, unknown>;
	}
}

/** Publishes `value` as the hook `name` when a test asked for hooks; does nothing otherwise. */
export function registerTestHook(name: string, value: unknown): void {
	if (typeof window === 'undefined') return;
	const hooks = window.__nuvraTestHooks;
	if (hooks && typeof hooks === 'object') hooks[name] = value;
}
