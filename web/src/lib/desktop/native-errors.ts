// The host's failure texts that the pages decide by, and the one function that tells which
// failure a text is. A command fails with a bare text; each text is fixed, or a fixed lead
// followed by a detail (the audio host's or the system's own words). The pages compare
// codes, never words: a text is matched here, whole or by its lead, against the constants
// below, each of which a native test checks against the text the host makes.

/** The legacy capture's start refusals whose text is fixed, by code. */
export const NATIVE_CAPTURE_TEXTS = Object.freeze({
	already_active: 'Native recording capture is already active.',
	lock_poisoned: 'Native recording capture state lock is poisoned.',
	storage_session_missing: 'Native capture storage requires a session UUID.',
	storage_recording_missing: 'Native capture storage requires a recording UUID.',
	storage_owner_missing: 'Native capture storage requires an owner client id.',
	no_default_device: 'No default native input device is available.',
	device_unavailable: 'Requested native input device is not available.',
	zero_channels: 'Native input device default config has zero channels.'
} as const);

/** The legacy capture's start failures whose text is a lead followed by a detail, by code. */
export const NATIVE_CAPTURE_LEADS = Object.freeze({
	device_id_invalid: 'Invalid native input device id: ',
	device_id_unreadable: 'Failed to read native input device id: ',
	stream_config_unreadable: 'Failed to read native input stream config: ',
	unsupported_format: 'Unsupported native input sample format for recording capture: ',
	worker_spawn_failed: 'Failed to spawn native capture worker: ',
	stream_build_failed: 'Failed to build native input stream: ',
	stream_start_failed: 'Failed to start native input stream: ',
	local_state_not_persisted: 'Failed to persist native capture local state: '
} as const);

/** The current recorder's store on this computer: why its folder could not be made, read or
 * written, each a lead followed by the system's words. */
export const RECORDING_STORE_LEADS = Object.freeze({
	data_dir_unresolved: 'Failed to resolve app data dir: ',
	recording_dir_unreadable: 'Failed to read recording dir: ',
	storage_root_unreadable: 'Failed to read storage root: ',
	directory_not_created: 'Failed to create directory: ',
	directory_not_synced: 'Failed to fsync directory: ',
	directory_not_restricted: 'Failed to restrict directory permissions: ',
	temp_file_not_created: 'Failed to create temp file: ',
	file_not_written: 'Failed to write file: ',
	file_not_synced: 'Failed to fsync file: ',
	file_not_renamed: 'Failed to rename file: ',
	file_not_restricted: 'Failed to restrict file permissions: '
} as const);

/** "Command {name} not found": the host has no such command (an older host). */
export const COMMAND_NOT_FOUND = Object.freeze({ lead: 'Command ', tail: ' not found' } as const);

/** The opener refused the address (outside its grants): "Not allowed to open url {url}…". */
export const OPEN_URL_REFUSED_LEAD = 'Not allowed to open url ';

export type NativeCaptureErrorCode = keyof typeof NATIVE_CAPTURE_TEXTS | keyof typeof NATIVE_CAPTURE_LEADS;
export type RecordingStoreErrorCode = keyof typeof RECORDING_STORE_LEADS;

export type NativeError =
	| { feature: 'native_capture'; code: NativeCaptureErrorCode }
	| { feature: 'recording_store'; code: RecordingStoreErrorCode }
	| { feature: 'commands'; code: 'command_not_found'; command: string }
	| { feature: 'opener'; code: 'open_url_refused' };

/** The host's text of a failure: a bare string, or the message of an Error made from one. */
export function nativeErrorText(error: unknown): string | null {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	return null;
}

function codeOf<C extends string>(text: string, fixed: Partial<Record<C, string>>, leads: Partial<Record<C, string>>): C | null {
	for (const [code, whole] of Object.entries(fixed) as [C, string][]) if (text === whole) return code;
	for (const [code, lead] of Object.entries(leads) as [C, string][]) if (text.startsWith(lead)) return code;
	return null;
}

/** Which failure of the host a thrown value is, or null for anything else (the page's own
 * errors, a text no constant here names). */
export function classifyNativeError(error: unknown): NativeError | null {
	const text = nativeErrorText(error);
	if (text === null) return null;
	const capture = codeOf<NativeCaptureErrorCode>(text, NATIVE_CAPTURE_TEXTS, NATIVE_CAPTURE_LEADS);
	if (capture) return { feature: 'native_capture', code: capture };
	const store = codeOf<RecordingStoreErrorCode>(text, {}, RECORDING_STORE_LEADS);
	if (store) return { feature: 'recording_store', code: store };
	if (text.startsWith(OPEN_URL_REFUSED_LEAD)) return { feature: 'opener', code: 'open_url_refused' };
	const { lead, tail } = COMMAND_NOT_FOUND;
	if (text.length > lead.length + tail.length && text.startsWith(lead) && text.endsWith(tail)) {
		const command = text.slice(lead.length, text.length - tail.length);
		if (!/\s/.test(command)) return { feature: 'commands', code: 'command_not_found', command };
	}
	return null;
}

/** The host's answer to a command it does not have. */
export function commandNotFoundText(command: string): string {
	return `${COMMAND_NOT_FOUND.lead}${command}${COMMAND_NOT_FOUND.tail}`;
}

/** True when the host answered that it has no command of this name. */
export function isCommandNotFound(error: unknown, command: string): boolean {
	return nativeErrorText(error) === commandNotFoundText(command);
}
