// The save status a self-saving setting shows: pending while a save waits, saving, saved for
// two seconds, or error with the code of the failure.
export const SAVED_INDICATION_MS = 2_000;

export type SaveStatusValue = 'idle' | 'pending' | 'saving' | 'saved' | 'error';

export class SaveStatus {
	status = $state<SaveStatusValue>('idle');
	errorCode = $state<string | null>(null);
	#timer: ReturnType<typeof setTimeout> | null = null;

	readonly set = (status: SaveStatusValue, errorCode: string | null = null): void => {
		this.dispose();
		this.status = status;
		this.errorCode = status === 'error' ? errorCode : null;
		if (status === 'saved')
			this.#timer = setTimeout(() => {
				if (this.status === 'saved') this.status = 'idle';
			}, SAVED_INDICATION_MS);
	};

	readonly dispose = (): void => {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
	};
}
