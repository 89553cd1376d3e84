// Whether the shell's recording bar shows, and as what.
import type { AudioV3RecorderStatus } from './types';
import { withoutTrailingSlashes } from '../shared/pathname';

export type CaptureBarKind = 'starting' | 'recording' | 'stopping' | 'cancelling';

export type CaptureBarState = { visible: false } | { visible: true; kind: CaptureBarKind; sessionHref: string };

const KINDS: Partial<Record<AudioV3RecorderStatus, CaptureBarKind>> = {
	starting: 'starting',
	recording: 'recording',
	stopping: 'stopping',
	cancelling: 'cancelling'
};

// `onErrorPage`: an error page stands where the page was, so even the session's own page's
// place shows the bar (nothing else there can stop the capture).
export function captureBarState(
	status: AudioV3RecorderStatus,
	sessionUuid: string | null,
	pathname: string,
	onErrorPage = false
): CaptureBarState {
	const kind = KINDS[status];
	if (!kind || !sessionUuid) return { visible: false };
	const sessionHref = `/sessions-v3/${sessionUuid}`;
	// The session's own page shows the capture itself.
	if (!onErrorPage && withoutTrailingSlashes(pathname) === sessionHref) return { visible: false };
	return { visible: true, kind, sessionHref };
}

// Whether a capture holds the page: starting, running, stopping or being cancelled. While it
// does, nothing may reload the document (the native capture ends with the page).
export function captureHoldsThePage(status: AudioV3RecorderStatus): boolean {
	return KINDS[status] !== undefined;
}
