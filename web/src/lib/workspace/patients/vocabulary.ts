// The word a practice uses for the people it treats: patients or clients.
import { m } from '$lib/i18n';

export interface ProfessionVocabulary {
	subject?: string | null;
	[key: string]: unknown;
}

export interface TermSet {
	singular: string;
	plural: string;
}

const TERM_SETS: Record<string, () => TermSet> = {
	patient: () => ({ singular: m.vocabulary_patient(), plural: m.vocabulary_patients() }),
	client: () => ({ singular: m.vocabulary_client(), plural: m.vocabulary_clients() })
};

/** The term set the vocabulary names under `key`; "patient" when it names none we know. */
export function subjectTerms(vocabulary: ProfessionVocabulary | null | undefined, key: string): TermSet {
	const word = vocabulary?.[key];
	const set = typeof word === 'string' && Object.hasOwn(TERM_SETS, word) ? TERM_SETS[word] : TERM_SETS.patient;
	return set();
}

/** The same lookup under the name the shell uses. */
export const vocabularyTerm = subjectTerms;
