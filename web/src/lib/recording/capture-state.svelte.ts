// Whether audio is being captured, on either recording path, as the shell's guards need it:
// update checks wait, an upgrade redirect is deferred, activity is reported while it runs.
// Each recording path's recorder publishes its state here.

import { registerTestHook } from '$lib/testing/test-hooks';

export interface CurrentPathCapture {
	/** The recorder's status ("idle", "recording", "stopping", …). */
	status: string;
	hasActiveCapture: boolean;
	sessionUuid: string | null;
}

export interface EarlierPathCapture {
	phase: string;
	isRecording: boolean;
	hasActiveCapture: boolean;
	sessionUuid: string | null;
}

const state = $state({
	current: { status: 'idle', hasActiveCapture: false, sessionUuid: null } as CurrentPathCapture,
	earlier: { phase: 'idle', isRecording: false, hasActiveCapture: false, sessionUuid: null } as EarlierPathCapture
});

export const captureState = {
	get current(): Readonly<CurrentPathCapture> {
		return state.current;
	},
	get earlier(): Readonly<EarlierPathCapture> {
		return state.earlier;
	},
	/** Either path holds a capture (a live one, or one still being finished). */
	get hasActiveCapture(): boolean {
		return state.current.hasActiveCapture || state.earlier.hasActiveCapture;
	},
	/** Audio is being recorded right now (not while a capture is stopping). */
	get isRecording(): boolean {
		return state.current.status === 'recording' || (state.earlier.phase === 'recording' && state.earlier.isRecording);
	},
	/** The page of the active capture, or null. */
	get capturePage(): string | null {
		if (state.current.hasActiveCapture && state.current.sessionUuid) return `/sessions-v3/${state.current.sessionUuid}`;
		if (state.earlier.hasActiveCapture && state.earlier.sessionUuid) return `/sessions/${state.earlier.sessionUuid}`;
		return null;
	},
	publishCurrent(value: CurrentPathCapture): void {
		state.current = { ...value };
	},
	publishEarlier(value: EarlierPathCapture): void {
		state.earlier = { ...value };
	}
};

// Browser tests fake a capture through this hook.
registerTestHook('capture', captureState);
