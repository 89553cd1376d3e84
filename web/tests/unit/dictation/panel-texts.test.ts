import { describe, expect, it } from 'vitest';
import { dictationErrorText } from '$lib/dictation/panel-texts';

describe('dictation panel error texts', () => {
	it.each([
		['CaptureBusy', 'Audio capture is already in progress. Stop it before dictating.'],
		['capture_lost', 'The microphone was interrupted. You can try again; text already added is kept.'],
		['connection_timeout', 'Dictation could not finish within the time limit. You can try again.'],
		['result_timeout', 'Dictation could not finish within the time limit. You can try again.'],
		['NotAllowedError', 'Microphone access is denied. Check your browser or system permissions.'],
		['PreferredMicrophoneUnavailable', 'The selected microphone is unavailable. Check your microphone selection.'],
		['NotFoundError', 'The selected microphone is unavailable. Check your microphone selection.'],
		['NotReadableError', 'The microphone could not be accessed. Check that it is available, then try again.'],
		['CaptureError', 'Dictation failed. You can try again; text already added is kept.'],
		['connection_lost', 'Dictation failed. You can try again; text already added is kept.'],
		[null, 'Dictation failed. You can try again; text already added is kept.']
	])('%s → %s', (code, text) => expect(dictationErrorText(code)).toBe(text));
});
