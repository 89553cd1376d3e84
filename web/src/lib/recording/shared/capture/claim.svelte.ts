// The page-wide single owner of the microphone. The native capture lease is separate; this
// one only keeps two features of the same page from starting together.

export type AudioCaptureOwner = 'recording' | 'dictation';

class AudioCaptureClaim {
	#owner = $state<AudioCaptureOwner | null>(null);
	#token: symbol | null = null;

	get value(): AudioCaptureOwner | null {
		return this.#owner;
	}

	claim(owner: AudioCaptureOwner): (() => void) | null {
		if (this.#owner !== null) return null;
		const token = Symbol(owner);
		this.#owner = owner;
		this.#token = token;
		return () => {
			// A stale release (after another claim) does nothing.
			if (this.#token !== token) return;
			this.#owner = null;
			this.#token = null;
		};
	}
}

const claim = new AudioCaptureClaim();

/** A release function, or null when another owner holds the microphone. */
export function claimAudioCapture(owner: AudioCaptureOwner): (() => void) | null {
	return claim.claim(owner);
}

/** The current owner label, or null; reactive. */
export const currentAudioCaptureOwner: { readonly value: AudioCaptureOwner | null } = claim;
