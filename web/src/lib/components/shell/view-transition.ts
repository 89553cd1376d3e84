// Every client-side navigation between the shell's pages runs inside a view transition, so that
// the old and new pages cross-fade and the sidebar's active-entry bar slides to its new place.
//
// The router has already written the new address when it calls onNavigate, and puts the new page
// in place only once the transition's update step runs: a rendering frame later, longer on a busy
// machine. A navigation started in that gap (Back just after a click) is worked out against the
// page still on screen; were the overtaken navigation put in place after all, its page would stay
// under the newer one's address (a patient's record under the patients list's address). So an
// overtaken navigation is never let go on, as the router drops one overtaken while it loads.
import type { OnNavigate } from '@sveltejs/kit';

let latest = 0;

// Only between the shell's own pages: leaving the shell (a sign-out's way to the sign-in page)
// changes the whole window, and while a transition runs its picture takes every click, so the
// sign-in page ignored the first clicks and keys it was given.
const inShell = (routeId: string | null | undefined) => routeId?.startsWith('/(app)/') ?? false;

/** The onNavigate callback: undefined where the document offers no view transitions. */
export function navigateInViewTransition(navigation: Pick<OnNavigate, 'complete' | 'to'>): Promise<void> | undefined {
	if (!document.startViewTransition || !inShell(navigation.to?.route.id)) return;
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
