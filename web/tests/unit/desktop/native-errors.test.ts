import { describe, expect, it } from 'vitest';
import { classifyNativeError, commandNotFoundText, isCommandNotFound, type NativeError } from '$lib/desktop/native-errors';
import { isNoBrowserFailure } from '$lib/desktop/bridge';
import { classifyNativeStartError } from '$lib/recording/legacy/errors';

// The host's texts as it sends them (the native tests pin the same texts on that side).
const CASES: [string, NativeError | null][] = [
	['Native recording capture is already active.', { feature: 'native_capture', code: 'already_active' }],
	['Native recording capture state lock is poisoned.', { feature: 'native_capture', code: 'lock_poisoned' }],
	['Native capture storage requires a session UUID.', { feature: 'native_capture', code: 'storage_session_missing' }],
	['Native capture storage requires an owner client id.', { feature: 'native_capture', code: 'storage_owner_missing' }],
	['No default native input device is available.', { feature: 'native_capture', code: 'no_default_device' }],
	['Requested native input device is not available.', { feature: 'native_capture', code: 'device_unavailable' }],
	['Native input device default config has zero channels.', { feature: 'native_capture', code: 'zero_channels' }],
	['Invalid native input device id: expected `pulse:<source name>`, got `usb`', { feature: 'native_capture', code: 'device_id_invalid' }],
	['Failed to read native input stream config: Connection refused', { feature: 'native_capture', code: 'stream_config_unreadable' }],
	['Unsupported native input sample format for recording capture: u8', { feature: 'native_capture', code: 'unsupported_format' }],
	['Failed to build native input stream: PulseAudio: Access denied', { feature: 'native_capture', code: 'stream_build_failed' }],
	['Failed to start native input stream: Device or resource busy', { feature: 'native_capture', code: 'stream_start_failed' }],
	[
		// The capture's lead first, though its detail is a store's text.
		'Failed to persist native capture local state: Failed to create directory: No space left on device (os error 28)',
		{ feature: 'native_capture', code: 'local_state_not_persisted' }
	],
	['Failed to resolve app data dir: HOME is not set', { feature: 'recording_store', code: 'data_dir_unresolved' }],
	['Failed to read recording dir: Permission denied (os error 13)', { feature: 'recording_store', code: 'recording_dir_unreadable' }],
	['Failed to read storage root: Permission denied (os error 13)', { feature: 'recording_store', code: 'storage_root_unreadable' }],
	['Failed to create directory: Read-only file system (os error 30)', { feature: 'recording_store', code: 'directory_not_created' }],
	['Failed to fsync directory: Input/output error (os error 5)', { feature: 'recording_store', code: 'directory_not_synced' }],
	['Failed to write file: No space left on device (os error 28)', { feature: 'recording_store', code: 'file_not_written' }],
	['Failed to rename file: Read-only file system (os error 30)', { feature: 'recording_store', code: 'file_not_renamed' }],
	[
		'Command recording_audio_storage_get_all_segment_metadata not found',
		{
			feature: 'commands',
			code: 'command_not_found',
			command: 'recording_audio_storage_get_all_segment_metadata'
		}
	],
	['Command plugin:updater|check not found', { feature: 'commands', code: 'command_not_found', command: 'plugin:updater|check' }],
	['Not allowed to open url https://other.example/', { feature: 'opener', code: 'open_url_refused' }],
	['Not allowed to open url https://mynuvra.example/ with firefox', { feature: 'opener', code: 'open_url_refused' }],
	// Words alone decide nothing: texts that only mention a microphone, storage or "not found".
	['The microphone is muted', null],
	['Recording local storage quota is insufficient.', null],
	['Audio segment abc:000001 not found on disk', null],
	['Command  not found', null],
	['No application knows how to open URL https://mynuvra.example/', null],
	['', null]
];

describe('classifyNativeError', () => {
	it.each(CASES)('%j → %j', (text, expected) => {
		expect(classifyNativeError(text)).toEqual(expected);
		// An Error made from the host's text is the same failure.
		expect(classifyNativeError(new Error(text))).toEqual(expected);
	});

	it('is null for what is not a text', () => {
		for (const value of [undefined, null, 42, { message: 'x' }]) expect(classifyNativeError(value)).toBeNull();
	});

	it('tells a missing command by its name only', () => {
		expect(commandNotFoundText('a_b')).toBe('Command a_b not found');
		expect(isCommandNotFound('Command a_b not found', 'a_b')).toBe(true);
		expect(isCommandNotFound('Command a_bc not found', 'a_b')).toBe(false);
		expect(isCommandNotFound('Permission denied: a_b not found', 'a_b')).toBe(false);
	});
});

describe('the pages decide by the code', () => {
	it.each([
		['No default native input device is available.', 'microphone'],
		['Failed to build native input stream: Access denied', 'microphone'],
		['Failed to start native input stream: busy', 'microphone'],
		['Invalid native input device id: bad', 'microphone'],
		['Native recording capture is already active.', 'start'],
		['Native capture storage requires a session UUID.', 'start'],
		['Unsupported native input sample format for recording capture: u8', 'start'],
		['Failed to spawn native capture worker: Resource temporarily unavailable', 'start'],
		['Recording UUID is invalid.', 'start']
	])('legacy start %j → %s', (text, reason) => {
		expect(classifyNativeStartError(text)).toBe(reason);
	});

	it('the opener: a refusal is not a missing browser, any other failure is', () => {
		expect(isNoBrowserFailure('Not allowed to open url https://other.example/')).toBe(false);
		expect(isNoBrowserFailure('No application knows how to open URL https://mynuvra.example/')).toBe(true);
		expect(isNoBrowserFailure(new Error('offline'))).toBe(false);
	});
});
