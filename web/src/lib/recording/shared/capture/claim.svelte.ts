// The page-wide single owner of the microphone. The native capture lease is separate; this
// one only keeps two features of the same page from starting together.

export type AudioCaptureOwner = 'recording' | 'dictation';

const claim = $state<{ owner: AudioCaptureOwner | null; token: symbol | null }>({ owner: null, token: null });

/** A release function, or null when another owner holds the microphone. */
export function claimAudioCapture(owner: AudioCaptureOwner): (() => void) | null {
	if (claim.owner !== null) return null;
	const token = Symbol(owner);
	claim.owner = owner;
	claim.token = token;
	return () => {
		// A stale release (after another claim) does nothing.
		if (claim.token !== token) return;
		claim.owner = null;
		claim.token = null;
	};
}

/** The current owner label, or null; reactive. */
export const currentAudioCaptureOwner = {
	get value(): AudioCaptureOwner | null {
		return claim.owner;
	}
};
