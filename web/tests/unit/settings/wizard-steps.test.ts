import { describe, expect, it } from 'vitest';
import { setLocaleSource } from '$lib/i18n';
import { PracticeProfileDraft } from '$lib/workspace/practice/profile-draft.svelte';
import { isProfileStep, profileStepSatisfied, skipsStep, type WizardStep } from '$lib/workspace/practice/wizard-steps';
import { REFERENTIAL } from './fixtures';

setLocaleSource(() => 'en');

const draftWith = (types: string[], picks: Record<string, string[]> = {}) => {
	const draft = new PracticeProfileDraft(REFERENTIAL);
	for (const t of types) draft.toggleProfession(t);
	for (const [key, slugs] of Object.entries(picks)) for (const s of slugs) draft.toggleItem(key, s);
	return draft;
};
const facet = (draft: PracticeProfileDraft, key: string): WizardStep => ({
	kind: 'facet',
	screen: draft.facetScreens.find((s) => s.key === key)!
});

describe('the steps both wizards share', () => {
	it.each<{ name: string; types: string[]; picks: Record<string, string[]>; step: string; satisfied: boolean; skips: boolean }>([
		{ name: 'professions, none chosen', types: [], picks: {}, step: 'professions', satisfied: false, skips: false },
		{ name: 'professions, one chosen', types: ['psychologue'], picks: {}, step: 'professions', satisfied: true, skips: false },
		{ name: 'a required facet left empty', types: ['psychologue'], picks: {}, step: 'courant', satisfied: false, skips: false },
		{
			name: 'a required facet answered',
			types: ['psychologue'],
			picks: { courant: ['tcc'] },
			step: 'courant',
			satisfied: true,
			skips: false
		},
		{
			name: 'an optional facet left empty is skipped',
			types: ['psychologue'],
			picks: {},
			step: 'specialite',
			satisfied: true,
			skips: true
		},
		{
			name: 'an optional facet answered goes on',
			types: ['psychologue'],
			picks: { specialite: ['adultes'] },
			step: 'specialite',
			satisfied: true,
			skips: false
		}
	])('$name', ({ types, picks, step, satisfied, skips }) => {
		const draft = draftWith(types, picks);
		const shown: WizardStep = step === 'professions' ? { kind: 'professions' } : facet(draft, step);
		expect(isProfileStep(shown)).toBe(true);
		if (isProfileStep(shown)) expect(profileStepSatisfied(shown, draft)).toBe(satisfied);
		expect(skipsStep(shown, draft)).toBe(skips);
	});

	it('the primary step asks for one of the chosen professions; the other steps are the pages’ own', () => {
		const draft = draftWith(['psychologue', 'psychiatre']);
		draft.primaryProfessionType = '';
		expect(profileStepSatisfied({ kind: 'primary' }, draft)).toBe(false);
		draft.setPrimaryProfession('psychiatre');
		expect(profileStepSatisfied({ kind: 'primary' }, draft)).toBe(true);
		// The main profession dropped from the choice no longer counts.
		draft.selectedProfessionTypes = ['psychologue'];
		expect(profileStepSatisfied({ kind: 'primary' }, draft)).toBe(false);
		for (const kind of ['identity', 'jurisdiction', 'review', 'legal'] as const) {
			expect(isProfileStep({ kind })).toBe(false);
			expect(skipsStep({ kind }, draft)).toBe(false);
		}
		expect(skipsStep(undefined, draft)).toBe(false);
	});
});
