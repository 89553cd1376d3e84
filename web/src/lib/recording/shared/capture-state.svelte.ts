// Whether audio is being captured, on either recording path, as the shell's guards need it:
// update checks wait, an upgrade redirect is deferred, activity is reported while it runs.
// Each recording path's recorder publishes its state here.

import { registerTestHook } from '$lib/testing/test-hooks';

export interface V3PathCapture {
	/** The recorder's status ("idle", "recording", "stopping", …). */
	status: string;
	hasActiveCapture: boolean;
	sessionUuid: string | null;
}

export interface LegacyPathCapture {
	phase: string;
	isRecording: boolean;
	hasActiveCapture: boolean;
	sessionUuid: string | null;
}

const state = $state({
	v3: { status: 'idle', hasActiveCapture: false, sessionUuid: null } as V3PathCapture,
	legacy: { phase: 'idle', isRecording: false, hasActiveCapture: false, sessionUuid: null } as LegacyPathCapture
});

export const captureState = {
	get v3(): Readonly<V3PathCapture> {
		return state.v3;
	},
	get legacy(): Readonly<LegacyPathCapture> {
		return state.legacy;
	},
	/** Either path holds a capture (a live one, or one still being finished). */
	get hasActiveCapture(): boolean {
		return state.v3.hasActiveCapture || state.legacy.hasActiveCapture;
	},
	/** Audio is being recorded right now (not while a capture is stopping). */
	get isRecording(): boolean {
		return state.v3.status === 'recording' || (state.legacy.phase === 'recording' && state.legacy.isRecording);
	},
	/** The page of the active capture, or null. */
	get capturePage(): string | null {
		if (state.v3.hasActiveCapture && state.v3.sessionUuid) return `/sessions-v3/${state.v3.sessionUuid}`;
		if (state.legacy.hasActiveCapture && state.legacy.sessionUuid) return `/sessions/${state.legacy.sessionUuid}`;
		return null;
	},
	publishV3(value: V3PathCapture): void {
		state.v3 = { ...value };
	},
	publishLegacy(value: LegacyPathCapture): void {
		state.legacy = { ...value };
	}
};

// Browser tests fake a capture through this hook.
registerTestHook('capture', captureState);
