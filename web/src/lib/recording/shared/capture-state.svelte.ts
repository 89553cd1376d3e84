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

class CaptureState {
	#v3 = $state<V3PathCapture>({ status: 'idle', hasActiveCapture: false, sessionUuid: null });
	#legacy = $state<LegacyPathCapture>({ phase: 'idle', isRecording: false, hasActiveCapture: false, sessionUuid: null });

	get v3(): Readonly<V3PathCapture> {
		return this.#v3;
	}

	get legacy(): Readonly<LegacyPathCapture> {
		return this.#legacy;
	}

	/** Either path holds a capture (a live one, or one still being finished). */
	get hasActiveCapture(): boolean {
		return this.#v3.hasActiveCapture || this.#legacy.hasActiveCapture;
	}

	/** Audio is being recorded right now (not while a capture is stopping). */
	get isRecording(): boolean {
		return this.#v3.status === 'recording' || (this.#legacy.phase === 'recording' && this.#legacy.isRecording);
	}

	/** The page of the active capture, or null. */
	get capturePage(): string | null {
		if (this.#v3.hasActiveCapture && this.#v3.sessionUuid) return `/sessions-v3/${this.#v3.sessionUuid}`;
		if (this.#legacy.hasActiveCapture && this.#legacy.sessionUuid) return `/sessions/${this.#legacy.sessionUuid}`;
		return null;
	}

	publishV3(value: V3PathCapture): void {
		this.#v3 = { ...value };
	}

	publishLegacy(value: LegacyPathCapture): void {
		this.#legacy = { ...value };
	}
}

export const captureState = new CaptureState();

// Browser tests fake a capture through this hook.
registerTestHook('capture', captureState);
