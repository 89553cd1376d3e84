// Which browser recordings this tab made, across its reloads: session storage lives as long
// as the tab and is not shared with other tabs.
export const TAB_RECORDING_PREFIX = 'nuvra.audio-v3.tab-recording.';

const session = (): Storage | null => {
	try {
		return globalThis.sessionStorage ?? null;
	} catch {
		return null;
	}
};

export const tabRecordings = {
	remember(recordingId: string, clientInstanceId: string): void {
		try {
			session()?.setItem(TAB_RECORDING_PREFIX + recordingId, clientInstanceId);
		} catch (error) {
			console.error('[audio-v3] tab recording note failed:', error);
		}
	},
	forget(recordingId: string): void {
		try {
			session()?.removeItem(TAB_RECORDING_PREFIX + recordingId);
		} catch {
			// Nothing to forget.
		}
	},
	clientOf(recordingId: string): string | null {
		try {
			return session()?.getItem(TAB_RECORDING_PREFIX + recordingId) ?? null;
		} catch {
			return null;
		}
	}
};
