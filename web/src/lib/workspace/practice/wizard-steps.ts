// The steps of the practice profile wizards (the settings editor and the profile setup).
import { m } from '$lib/i18n';
import { practiceCatalogue } from './catalogue';
import type { PracticeProfileDraft } from './profile-draft.svelte';
import type { FacetScreen } from './referential';

export type WizardStep =
	| { kind: 'identity' }
	| { kind: 'jurisdiction' }
	| { kind: 'professions' }
	| { kind: 'primary' }
	| { kind: 'facet'; screen: FacetScreen }
	| { kind: 'review' }
	| { kind: 'legal' };

/** The steps both wizards show the same way. */
export type ProfileStep = Extract<WizardStep, { kind: 'professions' | 'primary' | 'facet' }>;

export const isProfileStep = (step: WizardStep): step is ProfileStep =>
	step.kind === 'professions' || step.kind === 'primary' || step.kind === 'facet';

/** Whether a shared step lets the user go on. */
export function profileStepSatisfied(step: ProfileStep, draft: PracticeProfileDraft): boolean {
	switch (step.kind) {
		case 'professions':
			return draft.selectedProfessionTypes.length > 0;
		case 'primary':
			return draft.primaryIsValid;
		case 'facet':
			return draft.isSatisfied(step.screen);
	}
}

/** A facet screen nobody must answer, left empty: going on skips it. */
export const skipsStep = (step: WizardStep | undefined, draft: PracticeProfileDraft): boolean =>
	step?.kind === 'facet' && step.screen.requiredProfessionTypes.length === 0 && draft.selectionOf(step.screen.key).length === 0;

export function stepLabel(step: WizardStep, selectedTypes: readonly string[]): string {
	switch (step.kind) {
		case 'identity':
			return m.setup_step_identity();
		case 'jurisdiction':
			return m.setup_step_jurisdiction();
		case 'professions':
			return m.practice_step_professions();
		case 'primary':
			return m.practice_step_primary();
		case 'facet':
			return practiceCatalogue.screen(step.screen, selectedTypes).label;
		case 'review':
			return m.practice_step_review();
		case 'legal':
			return m.practice_step_legal();
	}
}

export const stepKey = (step: WizardStep): string => (step.kind === 'facet' ? `facet:${step.screen.key}` : step.kind);

/** Which step a field error belongs to; null when none. */
export function stepForField(steps: readonly WizardStep[], field: string): number | null {
	const kinds: Record<string, WizardStep['kind']> = {
		first_name: 'identity',
		last_name: 'identity',
		practice_language: 'jurisdiction',
		practice_jurisdictions: 'jurisdiction',
		profession_types: 'professions',
		primary_profession_type: 'primary',
		facet_selections: 'facet',
		accepted_legal_terms: 'legal',
		legal_acceptance_token: 'legal',
		legal_locale_selections: 'legal'
	};
	const kind = kinds[field];
	if (!kind) return null;
	const index = steps.findIndex((s) => s.kind === kind);
	return index < 0 ? null : index;
}
