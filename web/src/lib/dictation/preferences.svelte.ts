// The practitioner's dictation settings, one shared state for the page: the workspace layout
// fills it from the account record, the dictation panel reads the mode, the settings page
// changes them.
import { apiClient, type ApiClient } from '$lib/api/client';
import { isDictationMode, type DictationMode } from './protocol';

export const FORMATTING_INSTRUCTIONS_LIMIT = 3_000;

interface DictationAccountFields {
	dictation_mode?: unknown;
	dictation_formatting_instructions?: unknown;
	dictation_default_formatting_instructions?: unknown;
}

const state = $state({
	mode: null as DictationMode | null,
	formattingInstructions: null as string | null,
	defaultFormattingInstructions: null as string | null
});

const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

/** Code points of the trimmed text: an emoji counts once. */
export function instructionsLength(text: string): number {
	return [...text.trim()].length;
}

export function createDictationPreferences(client: () => ApiClient = () => apiClient) {
	function hydrate(account: unknown): void {
		const a = (account ?? {}) as DictationAccountFields;
		state.mode = isDictationMode(a.dictation_mode) ? a.dictation_mode : null;
		state.formattingInstructions = textOrNull(a.dictation_formatting_instructions);
		state.defaultFormattingInstructions = textOrNull(a.dictation_default_formatting_instructions);
	}
	return {
		get mode() {
			return state.mode;
		},
		get formattingInstructions() {
			return state.formattingInstructions;
		},
		get defaultFormattingInstructions() {
			return state.defaultFormattingInstructions;
		},
		get effectiveFormattingInstructions(): string | null {
			return state.formattingInstructions ? state.formattingInstructions : state.defaultFormattingInstructions;
		},
		hydrate,
		async save(mode: DictationMode): Promise<boolean> {
			try {
				const { data } = await client().PATCH('/api/accounts/me/', { body: { dictation_mode: mode } });
				if (!data) return false;
				if (isDictationMode(data.dictation_mode)) state.mode = data.dictation_mode;
				return true;
			} catch {
				return false;
			}
		},
		async saveFormattingInstructions(text: string): Promise<boolean> {
			try {
				const { data } = await client().PATCH('/api/accounts/me/', { body: { dictation_formatting_instructions: text } });
				if (!data) return false;
				state.formattingInstructions = textOrNull(data.dictation_formatting_instructions);
				state.defaultFormattingInstructions = textOrNull(data.dictation_default_formatting_instructions);
				return true;
			} catch {
				return false;
			}
		}
	};
}

export type DictationPreferences = ReturnType<typeof createDictationPreferences>;

export const dictationPreferences: DictationPreferences = createDictationPreferences();
