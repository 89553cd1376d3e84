// The save status a self-saving setting shows: pending while a save waits, saving, saved for
// two seconds, or error with the code of the failure.
export const SAVED_INDICATION_MS = 2_000;

export type SaveStatusValue = 'idle' | 'pending' | 'saving' | 'saved' | 'error';

export function createSaveStatus() {
	const state = $state({ status: 'idle' as SaveStatusValue, errorCode: null as string | null });
	let timer: ReturnType<typeof setTimeout> | null = null;
	const clearTimer = () => {
		if (timer !== null) clearTimeout(timer);
		timer = null;
	};
	return {
		get status() {
			return state.status;
		},
		get errorCode() {
			return state.errorCode;
		},
		set(status: SaveStatusValue, errorCode: string | null = null) {
			clearTimer();
			state.status = status;
			state.errorCode = status === 'error' ? errorCode : null;
			if (status === 'saved')
				timer = setTimeout(() => {
					if (state.status === 'saved') state.status = 'idle';
				}, SAVED_INDICATION_MS);
		},
		dispose: clearTimer
	};
}

export type SaveStatus = ReturnType<typeof createSaveStatus>;
