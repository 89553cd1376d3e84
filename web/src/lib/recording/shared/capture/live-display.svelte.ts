// What the capture screens redraw while a capture runs (the level meter, the elapsed clock)
// changes only while the page is on screen: a hidden or unmapped window draws nothing for
// hours of recording. The recorder's own state (its level, read every 100 ms) goes on as
// before; only what is drawn from it holds still.

class PageVisibility {
	#visible = $state(typeof document === 'undefined' || document.visibilityState !== 'hidden');
	#listening = false;

	/** Reactive: false while the document is hidden (window unmapped, minimised, another tab). */
	get visible(): boolean {
		this.#listen();
		return this.#visible;
	}

	#listen() {
		if (this.#listening || typeof document === 'undefined') return;
		this.#listening = true;
		document.addEventListener('visibilitychange', () => (this.#visible = document.visibilityState !== 'hidden'));
	}
}

/** The page's visibility, one listener for every screen. */
export const pageVisibility = new PageVisibility();

/**
 * A clock for an elapsed-time display, to call while a component initialises: `now` (from
 * `clock`) moves every `periodMs` while `running()` holds and the page is visible, and catches
 * up at once when either becomes true again. Otherwise no timer runs.
 */
export function liveClock(running: () => boolean, clock: () => number, periodMs = 1_000): { readonly now: number } {
	let now = $state(clock());
	$effect(() => {
		if (!running() || !pageVisibility.visible) return;
		now = clock();
		const timer = setInterval(() => (now = clock()), periodMs);
		return () => clearInterval(timer);
	});
	return {
		get now() {
			return now;
		}
	};
}
