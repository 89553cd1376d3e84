import { createMicrophoneSelection } from '$lib/recording/capture';
import type { AudioV3SessionRecorder } from './types';

export function monotonicNow(): number {
	return performance.now();
}

let singleton: AudioV3SessionRecorder | null = null;

export function getAudioV3SessionRecorder(): AudioV3SessionRecorder {
	if (singleton) return singleton;
	const mic = createMicrophoneSelection();
	singleton = {
		status: 'idle',
		level: 0,
		errorName: null,
		signalLost: false,
		audioHealthIssues: [],
		storageFailing: false,
		hasActiveCapture: false,
		sessionUuid: null,
		recordingUuid: null,
		captureStartedAtMonotonicMs: null,
		mic,
		start: async () => false,
		stop: async () => {},
		cancel: async () => {}
	};
	return singleton;
}
