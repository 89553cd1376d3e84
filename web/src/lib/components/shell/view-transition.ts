// Every client-side navigation of the shell runs inside a view transition, so that the old and
// new pages cross-fade and the sidebar's active-entry bar slides to its new place.
//
// The router has already written the new address when it calls onNavigate, and puts the new page
// in place only once the transition's update step runs: a rendering frame later, longer on a busy
// machine. A navigation started in that gap (Back just after a click) is worked out against the
// page still on screen; were the overtaken navigation put in place after all, its page would stay
// under the newer one's address (a patient's record under the patients list's address). So an
// overtaken navigation is never let go on, as the router drops one overtaken while it loads.
import type { OnNavigate } from '@sveltejs/kit';

let latest = 0;

/** The onNavigate callback: undefined where the document offers no view transitions. */
export function navigateInViewTransition(navigation: Pick<OnNavigate, 'complete'>): Promise<void> | undefined {
	if (!document.startViewTransition) return;
	const ticket = ++latest;
	return new Promise((resolve) => {
		const transition = document.startViewTransition(async () => {
			if (ticket !== latest) return;
			resolve();
			await navigation.complete.catch(() => {});
		});
		// A transition skipped for the next one rejects its `ready`; nothing waits on it.
		transition.ready.catch(() => {});
	});
}
