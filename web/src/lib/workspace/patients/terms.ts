// The practice's word for the people it treats, as pages place it in their texts.
import { currentLocale } from '$lib/i18n';
import { subjectTerms, type ProfessionVocabulary } from './vocabulary';

export interface Terms {
	/** "Patient" / "Patients": headings and labels that stand alone. */
	singular: string;
	plural: string;
	/** Lower-cased with the interface locale, for use inside a sentence. */
	term: string;
	terms: string;
}

export function termsOf(profession: { vocabulary?: ProfessionVocabulary | null } | null | undefined): Terms {
	const set = subjectTerms(profession?.vocabulary, 'subject');
	const locale = currentLocale();
	return {
		singular: set.singular,
		plural: set.plural,
		term: set.singular.toLocaleLowerCase(locale),
		terms: set.plural.toLocaleLowerCase(locale)
	};
}

/** A text whose first letter is upper-cased in the interface locale (a term that opens it). */
export function capitalised(text: string): string {
	return text.charAt(0).toLocaleUpperCase(currentLocale()) + text.slice(1);
}
