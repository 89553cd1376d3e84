// A link to a part of a page that exists only once the page's data is in (/settings/…#part):
// the browser looked for the target at navigation, found nothing and stayed at the top, so the
// page lands on it itself once it has rendered.
import { tick } from 'svelte';

/** Scrolls the element the URL's fragment names into view and focuses it, if it is there now. */
export async function landOnHash(): Promise<boolean> {
	const id = decodeURIComponent(window.location.hash.slice(1));
	if (!id) return false;
	await tick();
	const target = document.getElementById(id);
	if (!target) return false;
	target.scrollIntoView({ block: 'center' });
	target.focus({ preventScroll: true });
	return true;
}
