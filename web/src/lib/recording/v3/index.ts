// Temporary stand-in for the current path's recorder module, so the session page builds
// before the recorder lands: an idle recorder that never starts. Replaced as a whole by the
// real module at this path.
import { createMicrophoneSelection } from '$lib/recording/capture';
import type { AudioHealthIssue, AudioHealthIssueCode, AudioV3SessionRecorder } from './types';

export * from './types';

export function monotonicNow(): number {
	return performance.now();
}

export function hasAudioHealthIssue(issues: readonly AudioHealthIssue[], code: AudioHealthIssueCode): boolean {
	return issues.some((issue) => issue.code === code);
}

let singleton: AudioV3SessionRecorder | null = null;

export function getAudioV3SessionRecorder(): AudioV3SessionRecorder {
	singleton ??= {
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
		mic: createMicrophoneSelection(),
		start: async () => false,
		stop: async () => {},
		cancel: async () => {}
	};
	return singleton;
}
