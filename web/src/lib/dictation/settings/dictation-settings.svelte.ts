// The dictation settings page's logic: the mode choice and the formatting instructions
// editor, both saving themselves.
import { FORMATTING_INSTRUCTIONS_LIMIT, instructionsLength, type DictationPreferences } from '../preferences.svelte';
import type { DictationMode } from '../protocol';
import { createSaveStatus } from './save-status.svelte';

export const INSTRUCTIONS_AUTOSAVE_MS = 500;
export const PREFERENCE_FAILED = 'preference_failed';

export function createModeSetting(preferences: DictationPreferences) {
	const status = createSaveStatus();
	const state = $state({ saving: false });
	return {
		status,
		get saving() {
			return state.saving;
		},
		get disabled() {
			return state.saving || preferences.mode === null;
		},
		async choose(mode: DictationMode): Promise<void> {
			if (state.saving || preferences.mode === null || mode === preferences.mode) return;
			state.saving = true;
			status.set('saving');
			const ok = await preferences.save(mode);
			state.saving = false;
			status.set(ok ? 'saved' : 'error', ok ? null : PREFERENCE_FAILED);
		}
	};
}

export function createInstructionsEditor(preferences: DictationPreferences) {
	const status = createSaveStatus();
	const state = $state({ field: preferences.effectiveFormattingInstructions ?? '', saved: preferences.effectiveFormattingInstructions ?? '', saving: false, resetting: false, resetFailed: false, leaving: false });
	let timer: ReturnType<typeof setTimeout> | null = null;
	let inFlight: Promise<boolean> | null = null;
	const clearTimer = () => {
		if (timer !== null) clearTimeout(timer);
		timer = null;
	};
	const overLimit = () => instructionsLength(state.field) > FORMATTING_INSTRUCTIONS_LIMIT;

	function schedule(): void {
		clearTimer();
		if (state.field === state.saved) {
			if (status.status === 'pending') status.set('idle');
			return;
		}
		if (overLimit()) {
			if (status.status === 'pending') status.set('idle');
			return;
		}
		if (state.leaving || state.resetting || state.saving) return;
		status.set('pending');
		timer = setTimeout(() => void save(), INSTRUCTIONS_AUTOSAVE_MS);
	}

	async function save(): Promise<boolean> {
		clearTimer();
		if (state.saving || state.resetting || overLimit()) return false;
		if (state.field === state.saved) {
			if (status.status === 'pending') status.set('idle');
			return true;
		}
		const sent = state.field.trim();
		// The default text itself is stored as no instructions of one's own.
		const payload = sent === (preferences.defaultFormattingInstructions ?? '').trim() ? '' : sent;
		state.saving = true;
		status.set('saving');
		const run = preferences.saveFormattingInstructions(payload);
		inFlight = run;
		const ok = await run;
		inFlight = null;
		state.saving = false;
		if (!ok) {
			status.set('error', PREFERENCE_FAILED);
			return false;
		}
		state.saved = preferences.effectiveFormattingInstructions ?? '';
		if (state.field.trim() === sent) {
			state.field = state.saved;
			status.set('saved');
		} else {
			status.set('idle');
			schedule();
		}
		return true;
	}

	async function reset(): Promise<boolean> {
		clearTimer();
		if (inFlight) await inFlight;
		state.resetting = true;
		status.set('saving');
		const ok = await preferences.saveFormattingInstructions('');
		state.resetting = false;
		if (!ok) {
			state.resetFailed = true;
			status.set('error', PREFERENCE_FAILED);
			return false;
		}
		state.resetFailed = false;
		state.saved = state.field = preferences.effectiveFormattingInstructions ?? '';
		status.set('saved');
		return true;
	}

	return {
		status,
		get field() {
			return state.field;
		},
		get count() {
			return instructionsLength(state.field);
		},
		get overLimit() {
			return overLimit();
		},
		get resetting() {
			return state.resetting;
		},
		get saving() {
			return state.saving;
		},
		get hasOwnInstructions() {
			return !!preferences.formattingInstructions;
		},
		get canReset() {
			return !state.resetting && (!!preferences.formattingInstructions || state.field !== state.saved);
		},
		get retryDisabled() {
			return state.saving || state.resetting || (overLimit() && !state.resetFailed);
		},
		get unsaved() {
			return state.field !== state.saved || state.saving || state.resetting;
		},
		/** Follows the saved instructions while the field holds no edit of its own. */
		sync(): void {
			const effective = preferences.effectiveFormattingInstructions ?? '';
			if (state.field === state.saved && !state.saving && !state.resetting) state.field = state.saved = effective;
		},
		edit(text: string): void {
			state.field = text;
			state.resetFailed = false;
			schedule();
		},
		blur: () => save(),
		save,
		reset,
		retry: () => (state.resetFailed ? reset() : save()),
		leave(): Promise<boolean> | void {
			state.leaving = true;
			clearTimer();
			if (state.field !== state.saved && !overLimit()) return save();
		},
		dispose(): void {
			clearTimer();
			status.dispose();
		}
	};
}
