// The dictation settings page's logic: the mode choice and the formatting instructions
// editor, both saving themselves.
import { FORMATTING_INSTRUCTIONS_LIMIT, instructionsLength, type DictationPreferences } from '../preferences.svelte';
import type { DictationMode } from '../protocol';
import { SaveStatus } from './save-status.svelte';

export const INSTRUCTIONS_AUTOSAVE_MS = 500;
export const PREFERENCE_FAILED = 'preference_failed';

export class ModeSetting {
	readonly status = new SaveStatus();
	saving = $state(false);
	readonly #preferences: DictationPreferences;
	readonly disabled: boolean;

	constructor(preferences: DictationPreferences) {
		this.#preferences = preferences;
		this.disabled = $derived(this.saving || preferences.mode === null);
	}

	readonly choose = async (mode: DictationMode): Promise<void> => {
		const preferences = this.#preferences;
		if (this.saving || preferences.mode === null || mode === preferences.mode) return;
		this.saving = true;
		this.status.set('saving');
		const ok = await preferences.save(mode);
		this.saving = false;
		this.status.set(ok ? 'saved' : 'error', ok ? null : PREFERENCE_FAILED);
	};
}

export class InstructionsEditor {
	readonly status = new SaveStatus();
	field = $state('');
	saving = $state(false);
	resetting = $state(false);
	#saved = $state('');
	#resetFailed = $state(false);
	#leaving = false;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#inFlight: Promise<boolean> | null = null;
	readonly #preferences: DictationPreferences;

	readonly count = $derived(instructionsLength(this.field));
	readonly overLimit = $derived(this.count > FORMATTING_INSTRUCTIONS_LIMIT);
	readonly hasOwnInstructions: boolean;
	readonly canReset: boolean;
	readonly retryDisabled = $derived(this.saving || this.resetting || (this.overLimit && !this.#resetFailed));
	readonly unsaved = $derived(this.field !== this.#saved || this.saving || this.resetting);

	constructor(preferences: DictationPreferences) {
		this.#preferences = preferences;
		this.hasOwnInstructions = $derived(!!preferences.formattingInstructions);
		this.canReset = $derived(!this.resetting && (!!preferences.formattingInstructions || this.field !== this.#saved));
		this.field = this.#saved = preferences.effectiveFormattingInstructions ?? '';
	}

	#clearTimer(): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
	}

	#schedule(): void {
		this.#clearTimer();
		if (this.field === this.#saved || this.overLimit) {
			if (this.status.status === 'pending') this.status.set('idle');
			return;
		}
		if (this.#leaving || this.resetting || this.saving) return;
		this.status.set('pending');
		this.#timer = setTimeout(() => void this.save(), INSTRUCTIONS_AUTOSAVE_MS);
	}

	/** Follows the saved instructions while the field holds no edit of its own. */
	readonly sync = (): void => {
		const effective = this.#preferences.effectiveFormattingInstructions ?? '';
		if (this.field === this.#saved && !this.saving && !this.resetting) this.field = this.#saved = effective;
	};

	readonly edit = (text: string): void => {
		this.field = text;
		this.#resetFailed = false;
		this.#schedule();
	};

	readonly save = async (): Promise<boolean> => {
		this.#clearTimer();
		if (this.saving || this.resetting || this.overLimit) return false;
		if (this.field === this.#saved) {
			if (this.status.status === 'pending') this.status.set('idle');
			return true;
		}
		const preferences = this.#preferences;
		const sent = this.field.trim();
		// The default text itself is stored as no instructions of one's own.
		const payload = sent === (preferences.defaultFormattingInstructions ?? '').trim() ? '' : sent;
		this.saving = true;
		this.status.set('saving');
		const run = preferences.saveFormattingInstructions(payload);
		this.#inFlight = run;
		const ok = await run;
		this.#inFlight = null;
		this.saving = false;
		if (!ok) {
			this.status.set('error', PREFERENCE_FAILED);
			return false;
		}
		this.#saved = preferences.effectiveFormattingInstructions ?? '';
		if (this.field.trim() === sent) {
			this.field = this.#saved;
			this.status.set('saved');
		} else {
			this.status.set('idle');
			this.#schedule();
		}
		return true;
	};

	readonly blur = (): Promise<boolean> => this.save();

	readonly reset = async (): Promise<boolean> => {
		this.#clearTimer();
		if (this.#inFlight) await this.#inFlight;
		this.resetting = true;
		this.status.set('saving');
		const ok = await this.#preferences.saveFormattingInstructions('');
		this.resetting = false;
		if (!ok) {
			this.#resetFailed = true;
			this.status.set('error', PREFERENCE_FAILED);
			return false;
		}
		this.#resetFailed = false;
		this.#saved = this.field = this.#preferences.effectiveFormattingInstructions ?? '';
		this.status.set('saved');
		return true;
	};

	readonly retry = (): Promise<boolean> => (this.#resetFailed ? this.reset() : this.save());

	readonly leave = (): Promise<boolean> | void => {
		this.#leaving = true;
		this.#clearTimer();
		if (this.field !== this.#saved && !this.overLimit) return this.save();
	};

	readonly dispose = (): void => {
		this.#clearTimer();
		this.status.dispose();
	};
}
