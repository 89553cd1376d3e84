// The panel's texts for a controller state, kept apart so they can be checked on their own.
import { m } from '$lib/i18n';
import { classifyCaptureError } from '$lib/recording/shared/capture/display';
import type { DictationMode } from './protocol';

export function dictationErrorText(code: string | null): string {
	if (code === 'CaptureBusy') return m.dictation_capture_busy();
	if (code === 'capture_lost') return m.dictation_error_capture_lost();
	if (code && code.includes('timeout')) return m.dictation_error_timeout();
	switch (classifyCaptureError(code)) {
		case 'permission-denied':
			return m.dictation_error_permission();
		case 'preferred-unavailable':
		case 'device-missing':
			return m.dictation_error_device_missing();
		case 'device-unavailable':
			return m.dictation_error_device_unavailable();
		default:
			return m.dictation_error_generic();
	}
}

export function dictationModeTexts(mode: DictationMode): { title: string; description: string } {
	switch (mode) {
		case 'live_raw':
			return { title: m.dictation_mode_live_raw(), description: m.dictation_mode_live_raw_description() };
		case 'deferred_raw':
			return { title: m.dictation_mode_deferred_raw(), description: m.dictation_mode_deferred_raw_description() };
		default:
			return { title: m.dictation_mode_deferred_formatted(), description: m.dictation_mode_deferred_formatted_description() };
	}
}
