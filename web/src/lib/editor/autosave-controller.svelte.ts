// The save status of one self-saving field: idle, pending (a change waits), saving, saved
// (a short flash, then idle) or error. `run` makes one save call at a time.
import { toast } from '$lib/components/ui/sonner';
import { m } from '$lib/i18n';

export type AutosaveStatusValue = 'idle' | 'pending' | 'saving' | 'saved' | 'error';

/** What a save call resolves to: the API client's result, whose `error` is set on failure. */
export type SaveCallResult = { error?: unknown; response?: { ok: boolean } } | null | undefined | void;

export const AUTOSAVE_ERROR_TOAST_ID = 'autosave-error';
export const DEFAULT_SAVED_FLASH_MS = 1500;

export function isFailedSaveResult(result: SaveCallResult): boolean {
	if (!result || typeof result !== 'object') return false;
	return result.error !== undefined || result.response?.ok === false;
}

export class AutosaveController {
	status = $state<AutosaveStatusValue>('idle');
	readonly #savedFlashMs: number;
	#flashTimer: ReturnType<typeof setTimeout> | null = null;
	#inFlight = false;
	#destroyed = false;

	constructor(options: { savedFlashMs?: number } = {}) {
		this.#savedFlashMs = options.savedFlashMs ?? DEFAULT_SAVED_FLASH_MS;
	}

	#set(next: AutosaveStatusValue): void {
		if (!this.#destroyed) this.status = next;
	}
	#stopFlash(): void {
		if (this.#flashTimer !== null) clearTimeout(this.#flashTimer);
		this.#flashTimer = null;
	}
	#fail(): void {
		if (this.#destroyed) return;
		toast.error(m.autosave_failed_toast(), { id: AUTOSAVE_ERROR_TOAST_ID });
		this.#set('error');
	}

	readonly markPending = (): void => {
		this.#stopFlash();
		this.#set('pending');
	};
	readonly clearPending = (): void => {
		if (this.status === 'pending') this.#set('idle');
	};
	readonly clearUncommitted = (): void => {
		if (this.status === 'pending' || this.status === 'error') this.#set('idle');
	};
	/** One save call at a time: false at once while another runs. */
	readonly run = async (saveCall: () => Promise<SaveCallResult>): Promise<boolean> => {
		if (this.#inFlight) return false;
		this.#inFlight = true;
		this.#stopFlash();
		this.#set('saving');
		try {
			const result = await saveCall();
			if (isFailedSaveResult(result)) {
				console.error('AutoSave API error:', (result as { error?: unknown }).error ?? result);
				this.#fail();
				return false;
			}
			this.#set('saved');
			if (!this.#destroyed)
				this.#flashTimer = setTimeout(() => {
					this.#flashTimer = null;
					if (this.status === 'saved') this.#set('idle');
				}, this.#savedFlashMs);
			return true;
		} catch (error) {
			console.error('AutoSave network error:', error);
			this.#fail();
			return false;
		} finally {
			this.#inFlight = false;
		}
	};
	readonly destroy = (): void => {
		this.#stopFlash();
		this.#destroyed = true;
	};
}
