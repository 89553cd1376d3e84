// The profile setup of a new account: the practice profile draft plus the name, the
// practice context and the legal step, submitted together.
import { hasDocumentsToAccept, localeSelections, type LegalPreview } from '$lib/workspace/legal/model';
import { PracticeContextDraft } from './context-draft.svelte';
import { PracticeProfileDraft } from './profile-draft.svelte';
import type { Country, Profession } from './referential';

export class ProfileSetupDraft extends PracticeProfileDraft {
	firstName = $state('');
	lastName = $state('');
	practiceContext: PracticeContextDraft;
	legalPreview = $state<LegalPreview | null>(null);
	legalAccepted = $state(false);
	stepIndex = $state(0);

	constructor(referential: readonly Profession[], countries: readonly Country[]) {
		super(referential);
		this.practiceContext = new PracticeContextDraft(countries);
	}

	get identityIsValid(): boolean {
		return this.firstName.trim() !== '' && this.lastName.trim() !== '';
	}

	/** The one request that sets the account up. */
	body(): Record<string, unknown> {
		const preview = this.legalPreview;
		if (!preview) throw new Error('Legal requirements must be previewed before submission.');
		return {
			...this.payload(),
			first_name: this.firstName.trim(),
			last_name: this.lastName.trim(),
			practice_language: this.practiceContext.practiceLanguage,
			practice_jurisdictions: this.practiceContext.jurisdictionsPayload(),
			// Acceptance is claimed only when nothing needs it or the box is ticked.
			accepted_legal_terms: !hasDocumentsToAccept(preview) || this.legalAccepted,
			legal_acceptance_token: preview.acceptance_token,
			legal_locale_selections: localeSelections(preview.blocks)
		};
	}
}
