// Why a legacy recording failed to start, from the error that ended it.
import { classifyNativeError, type NativeCaptureErrorCode } from '$lib/desktop/native-errors';
import { RecordingStorageQuotaError } from './upload-session';

/** The machine could not be kept awake for the recording. */
export class DesktopRecordingPowerError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'DesktopRecordingPowerError';
	}
}

/** The native upload path has no session to upload with. */
export class DesktopRecordingAuthError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'DesktopRecordingAuthError';
	}
}

const MICROPHONE_ERROR_NAMES = ['notallowederror', 'securityerror', 'notfounderror', 'notreadableerror'];
// The native capture's failures that are the input device's: the user is sent to the microphone.
const MICROPHONE_CAPTURE_CODES: ReadonlySet<NativeCaptureErrorCode> = new Set<NativeCaptureErrorCode>([
	'no_default_device',
	'device_id_invalid',
	'device_unavailable',
	'device_id_unreadable',
	'stream_config_unreadable',
	'zero_channels',
	'stream_build_failed',
	'stream_start_failed'
]);

export function errorParts(error: unknown): { name: string; message: string } {
	if (typeof error === 'string') return { name: '', message: error };
	if (error && typeof error === 'object') {
		const { name, message } = error as { name?: unknown; message?: unknown };
		return { name: typeof name === 'string' ? name : '', message: typeof message === 'string' ? message : '' };
	}
	return { name: '', message: '' };
}

export function errorText(error: unknown): string {
	return errorParts(error).message || String(error ?? '');
}

export function classifyNativeStartError(error: unknown): 'power' | 'start' | 'microphone' {
	if (error instanceof DesktopRecordingPowerError) return 'power';
	if (error instanceof DesktopRecordingAuthError) return 'start';
	if (MICROPHONE_ERROR_NAMES.includes(errorParts(error).name.toLowerCase())) return 'microphone';
	const native = classifyNativeError(error);
	return native?.feature === 'native_capture' && MICROPHONE_CAPTURE_CODES.has(native.code) ? 'microphone' : 'start';
}

const BROWSER_MICROPHONE_ERRORS = [
	'AbortError',
	'NotAllowedError',
	'NotFoundError',
	'NotReadableError',
	'NotSupportedError',
	'SecurityError'
];

/** Why a start in the page failed. */
export function classifyBrowserStartError(error: unknown): 'microphone' | 'power' | 'storage' | 'start' {
	if (typeof DOMException !== 'undefined' && error instanceof DOMException && BROWSER_MICROPHONE_ERRORS.includes(error.name))
		return 'microphone';
	if (error instanceof DesktopRecordingPowerError) return 'power';
	if (error instanceof RecordingStorageQuotaError) return 'storage';
	return 'start';
}

/** Why a native stop failed: the store refused, or the service could not be reached. */
export function classifyNativeStopError(error: unknown): 'storage' | 'network' {
	return errorText(error).toLowerCase().includes('storage') ? 'storage' : 'network';
}
