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

export function captureBarState(status: AudioV3RecorderStatus, sessionUuid: string | null, pathname: string): CaptureBarState {
	const kind = KINDS[status];
	if (!kind || !sessionUuid) return { visible: false };
	const sessionHref = `/sessions-v3/${sessionUuid}`;
	// The session's own page shows the capture itself.
	if (withoutTrailingSlashes(pathname) === sessionHref) return { visible: false };
	return { visible: true, kind, sessionHref };
}
