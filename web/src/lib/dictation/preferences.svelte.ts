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

const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

/** Code points of the trimmed text: an emoji counts once. */
export function instructionsLength(text: string): number {
	return [...text.trim()].length;
}

export class DictationPreferences {
	mode = $state<DictationMode | null>(null);
	formattingInstructions = $state<string | null>(null);
	defaultFormattingInstructions = $state<string | null>(null);
	readonly effectiveFormattingInstructions = $derived(
		this.formattingInstructions ? this.formattingInstructions : this.defaultFormattingInstructions
	);
	readonly #client: () => ApiClient;

	constructor(client: () => ApiClient = () => apiClient) {
		this.#client = client;
	}

	readonly hydrate = (account: unknown): void => {
		const a = (account ?? {}) as DictationAccountFields;
		this.mode = isDictationMode(a.dictation_mode) ? a.dictation_mode : null;
		this.formattingInstructions = textOrNull(a.dictation_formatting_instructions);
		this.defaultFormattingInstructions = textOrNull(a.dictation_default_formatting_instructions);
	};

	readonly save = async (mode: DictationMode): Promise<boolean> => {
		try {
			const { data } = await this.#client().PATCH('/api/accounts/me/', { body: { dictation_mode: mode } });
			if (!data) return false;
			if (isDictationMode(data.dictation_mode)) this.mode = data.dictation_mode;
			return true;
		} catch {
			return false;
		}
	};

	readonly saveFormattingInstructions = async (text: string): Promise<boolean> => {
		try {
			const { data } = await this.#client().PATCH('/api/accounts/me/', { body: { dictation_formatting_instructions: text } });
			if (!data) return false;
			this.formattingInstructions = textOrNull(data.dictation_formatting_instructions);
			this.defaultFormattingInstructions = textOrNull(data.dictation_default_formatting_instructions);
			return true;
		} catch {
			return false;
		}
	};
}

export const dictationPreferences = new DictationPreferences();
