// The save status of one self-saving field: idle, pending (a change waits), saving, saved
// (a short flash, then idle) or error. `run` makes one save call at a time.
import { toast } from '$lib/components/ui/sonner';
import { m } from '$lib/i18n';

export type AutosaveStatusValue = 'idle' | 'pending' | 'saving' | 'saved' | 'error';

/** What a save call resolves to: the API client's result, whose `error` is set on failure. */
export type SaveCallResult = { error?: unknown; response?: { ok: boolean } } | null | undefined | void;

export interface AutosaveController {
	readonly status: AutosaveStatusValue;
	markPending(): void;
	clearPending(): void;
	clearUncommitted(): void;
	run(saveCall: () => Promise<SaveCallResult>): Promise<boolean>;
	destroy(): void;
}

export const AUTOSAVE_ERROR_TOAST_ID = 'autosave-error';
export const DEFAULT_SAVED_FLASH_MS = 1500;

export function isFailedSaveResult(result: SaveCallResult): boolean {
	if (!result || typeof result !== 'object') return false;
	return result.error !== undefined || result.response?.ok === false;
}

export function createAutosaveController(options: { savedFlashMs?: number } = {}): AutosaveController {
	const savedFlashMs = options.savedFlashMs ?? DEFAULT_SAVED_FLASH_MS;
	let status = $state<AutosaveStatusValue>('idle');
	let flashTimer: ReturnType<typeof setTimeout> | null = null;
	let inFlight = false;
	let destroyed = false;

	const set = (next: AutosaveStatusValue) => {
		if (!destroyed) status = next;
	};
	const stopFlash = () => {
		if (flashTimer !== null) clearTimeout(flashTimer);
		flashTimer = null;
	};
	const fail = () => {
		if (destroyed) return;
		toast.error(m.autosave_failed_toast(), { id: AUTOSAVE_ERROR_TOAST_ID });
		set('error');
	};

	return {
		get status() {
			return status;
		},
		markPending() {
			stopFlash();
			set('pending');
		},
		clearPending() {
			if (status === 'pending') set('idle');
		},
		clearUncommitted() {
			if (status === 'pending' || status === 'error') set('idle');
		},
		async run(saveCall) {
			if (inFlight) return false;
			inFlight = true;
			stopFlash();
			set('saving');
			try {
				const result = await saveCall();
				if (isFailedSaveResult(result)) {
					console.error('AutoSave API error:', (result as { error?: unknown }).error ?? result);
					fail();
					return false;
				}
				set('saved');
				if (!destroyed)
					flashTimer = setTimeout(() => {
						flashTimer = null;
						if (status === 'saved') set('idle');
					}, savedFlashMs);
				return true;
			} catch (error) {
				console.error('AutoSave network error:', error);
				fail();
				return false;
			} finally {
				inFlight = false;
			}
		},
		destroy() {
			stopFlash();
			destroyed = true;
		}
	};
}
