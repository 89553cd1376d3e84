// What a screen reader should hear of a change. In a browser a polite live region says it;
// the desktop's web view does not carry live regions to the accessibility bus, so there the
// host says the same text on the window as well. The text often names a patient: a failure is
// logged without it.
import { desktopBridge } from '$lib/desktop/bridge';
import { isDesktopHost } from '$lib/env';

/** Says the text on the desktop's accessibility bus; does nothing outside the desktop host. */
export function announce(text: string): void {
	const said = text.trim();
	if (said === '' || !isDesktopHost()) return;
	desktopBridge.announce(said).catch(() => console.warn('The desktop host could not announce a change.'));
}
