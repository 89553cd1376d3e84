import { describe, expect, it } from 'vitest';
import { setLocaleSource } from '$lib/i18n';
import { PracticeProfileDraft } from '$lib/workspace/practice/profile-draft.svelte';
import { buildFacetScreens } from '$lib/workspace/practice/referential';
import { practiceCatalogue, summarizePracticeProfile } from '$lib/workspace/practice/catalogue';
import { REFERENTIAL } from './fixtures';

setLocaleSource(() => 'en');

const draftWith = (types: string[], picks: Record<string, string[]> = {}, texts: Record<string, string> = {}) => {
	const draft = new PracticeProfileDraft(REFERENTIAL);
	for (const t of types) draft.toggleProfession(t);
	for (const [key, slugs] of Object.entries(picks)) for (const s of slugs) draft.toggleItem(key, s);
	for (const [key, text] of Object.entries(texts)) draft.setCustomText(key, text);
	return draft;
};

describe('facet screens', () => {
	it.each([
		{
			name: 'approaches and specialties of two professions merge, ordered by their smallest group order',
			types: ['psychologue', 'psychiatre'],
			screens: [
				{ key: 'specialite', items: ['adultes', 'psychose', 'tca'], required: ['psychiatre'], contributors: ['psychologue', 'psychiatre'] },
				{ key: 'courant', items: ['act', 'emdr', 'tcc', 'autre'], required: ['psychologue'], contributors: ['psychologue', 'psychiatre'] }
			]
		},
		{
			name: 'per-profession groups give their own screen, after the merged ones, in selection order',
			types: ['dieteticien', 'psychologue', 'neuropsychologue'],
			screens: [
				{ key: 'courant', items: ['act', 'tcc', 'autre'], required: ['psychologue'], contributors: ['psychologue'] },
				{ key: 'specialite', items: ['adultes', 'tca'], required: [], contributors: ['psychologue'] },
				{ key: 'axe:dieteticien', items: ['tca', 'autre_diet'], required: [], contributors: ['dieteticien'] },
				{ key: 'axe:neuropsychologue', items: ['tdah', 'tsa'], required: ['neuropsychologue'], contributors: ['neuropsychologue'] }
			]
		}
	])('$name', ({ types, screens }) => {
		const built = buildFacetScreens(REFERENTIAL, types);
		expect(
			built.map((s) => ({
				key: s.key,
				items: s.items.map((i) => i.slug),
				required: s.requiredProfessionTypes,
				contributors: s.professionTypes
			}))
		).toEqual(screens);
	});

	it('records every profession offering a merged item, and keeps the first occurrence', () => {
		const [, courant] = buildFacetScreens(REFERENTIAL, ['psychologue', 'psychiatre']);
		expect(courant.itemProfessionTypes.tcc).toEqual(['psychologue', 'psychiatre']);
		expect(courant.itemProfessionTypes.emdr).toEqual(['psychiatre']);
		expect(courant.items.find((i) => i.slug === 'tcc')?.order).toBe(2);
	});
});

describe('satisfaction and completeness', () => {
	it.each([
		{ name: 'a required screen left empty', types: ['psychologue'], picks: {}, texts: {}, screen: 'courant', satisfied: false },
		{ name: 'an optional screen left empty', types: ['psychologue'], picks: {}, texts: {}, screen: 'specialite', satisfied: true },
		{
			name: '"other" without text',
			types: ['psychologue'],
			picks: { courant: ['autre'] },
			texts: { courant: '   ' },
			screen: 'courant',
			satisfied: false
		},
		{
			name: '"other" with text',
			types: ['psychologue'],
			picks: { courant: ['autre'] },
			texts: { courant: 'Focusing' },
			screen: 'courant',
			satisfied: true
		},
		// The psychiatrist requires a specialty: only one it offers counts.
		{
			name: 'a required specialty picked among another profession’s items',
			types: ['psychologue', 'psychiatre'],
			picks: { specialite: ['tca'] },
			texts: {},
			screen: 'specialite',
			satisfied: false
		},
		{
			name: 'a required specialty that this profession offers',
			types: ['psychologue', 'psychiatre'],
			picks: { specialite: ['tca', 'psychose'] },
			texts: {},
			screen: 'specialite',
			satisfied: true
		},
		{
			name: 'a shared item counts for both professions',
			types: ['psychologue', 'psychiatre'],
			picks: { specialite: ['adultes'] },
			texts: {},
			screen: 'specialite',
			satisfied: true
		}
	])('$name → $satisfied', ({ types, picks, texts, screen, satisfied }) => {
		const draft = draftWith(types, picks as Record<string, string[]>, texts as Record<string, string>);
		expect(draft.isSatisfied(draft.facetScreens.find((s) => s.key === screen)!)).toBe(satisfied);
	});

	it.each([
		{ name: 'no profession', types: [], primary: '', complete: false },
		{ name: 'one profession, screens satisfied, no primary needed', types: ['psychologue'], primary: '', complete: true },
		{ name: 'two professions without primary', types: ['psychologue', 'psychiatre'], primary: '', complete: false },
		{ name: 'two professions with a primary', types: ['psychologue', 'psychiatre'], primary: 'psychiatre', complete: true }
	])('$name → complete: $complete', ({ types, primary, complete }) => {
		const draft = draftWith(types, types.length ? { courant: ['act'], specialite: ['adultes'] } : {});
		if (primary) draft.setPrimaryProfession(primary);
		expect(draft.isComplete).toBe(complete);
	});
});

describe('pruning when professions change', () => {
	it('deselecting the primary clears it; with one profession left the payload has no primary', () => {
		const draft = draftWith(['psychologue', 'psychiatre'], { courant: ['act', 'emdr'], specialite: ['psychose', 'tca'] });
		draft.setPrimaryProfession('psychiatre');
		draft.toggleProfession('psychiatre');
		expect(draft.primaryProfessionType).toBe('');
		// emdr and psychose were offered by the psychiatrist alone.
		expect(draft.selections).toEqual({ courant: ['act'], specialite: ['tca'] });
		expect(draft.payload().primary_profession_type).toBe('');
	});

	it('a vanished screen loses its choices and its free text; a screen that keeps a choice keeps its text', () => {
		const draft = draftWith(
			['psychologue', 'dieteticien'],
			{ courant: ['autre'], 'axe:dieteticien': ['autre_diet'] },
			{ courant: 'Focusing', 'axe:dieteticien': 'Sport' }
		);
		draft.toggleProfession('dieteticien');
		expect(draft.selections).toEqual({ courant: ['autre'] });
		expect(draft.customTexts).toEqual({ courant: 'Focusing' });
	});

	it.each([
		['an unknown profession', (d: PracticeProfileDraft) => d.toggleProfession('astrologue'), 'Unknown profession type: astrologue'],
		[
			'a primary that is not selected',
			(d: PracticeProfileDraft) => d.setPrimaryProfession('psychiatre'),
			'The primary profession must be selected.'
		]
	])('refuses %s', (_name, act, message) => {
		expect(() => act(draftWith(['psychologue']))).toThrow(message);
	});
});

describe('hydrate and payload', () => {
	const saved = {
		profession_types: ['psychiatre', 'psychologue'],
		primary_profession_type: 'psychologue',
		facet_selections: [
			{ type: 'courant', slug: 'autre', custom_text: 'Focusing' },
			{ type: 'courant', slug: 'emdr', custom_text: '' },
			{ type: 'specialite', slug: 'psychose', custom_text: '' },
			{ type: 'specialite', slug: 'disparue', custom_text: '' }
		]
	};

	it('places each saved choice on its screen, counts the vanished one, and is dirty until saved without it', () => {
		const draft = new PracticeProfileDraft(REFERENTIAL);
		draft.hydrate(saved);
		expect(draft.selections).toEqual({ courant: ['autre', 'emdr'], specialite: ['psychose'] });
		expect(draft.customTexts).toEqual({ courant: 'Focusing' });
		expect(draft.unavailableSelectionCount).toBe(1);
		expect(draft.isDirty).toBe(true);
		// Screens in order (specialite first), each choice with its type; only "other" carries text.
		expect(draft.payload()).toEqual({
			profession_types: ['psychiatre', 'psychologue'],
			primary_profession_type: 'psychologue',
			facet_selections: [
				{ type: 'specialite', slug: 'psychose', custom_text: '' },
				{ type: 'courant', slug: 'autre', custom_text: 'Focusing' },
				{ type: 'courant', slug: 'emdr', custom_text: '' }
			]
		});
	});

	it('a clean profile is not dirty until something changes, and changing it back makes it clean again', () => {
		const draft = new PracticeProfileDraft(REFERENTIAL);
		draft.hydrate({
			profession_types: ['psychologue'],
			primary_profession_type: 'psychologue',
			facet_selections: [{ type: 'courant', slug: 'act', custom_text: '' }]
		});
		expect(draft.isDirty).toBe(false);
		draft.toggleItem('courant', 'tcc');
		expect(draft.isDirty).toBe(true);
		draft.toggleItem('courant', 'tcc');
		expect(draft.isDirty).toBe(false);
	});

	it('an "other" text is trimmed in the payload', () => {
		const draft = draftWith(['psychologue'], { courant: ['autre'] }, { courant: '  Focusing  ' });
		expect(draft.payload().facet_selections).toEqual([{ type: 'courant', slug: 'autre', custom_text: 'Focusing' }]);
	});

	it.each([
		{ name: 'no profession', profile: { profession_types: [], primary_profession_type: '', facet_selections: [] } },
		{
			name: 'a primary outside the list',
			profile: { profession_types: ['psychologue', 'psychiatre'], primary_profession_type: 'dieteticien', facet_selections: [] }
		}
	])('refuses a profile with $name', ({ profile }) => {
		expect(() => new PracticeProfileDraft(REFERENTIAL).hydrate(profile)).toThrow(
			'Practice profile response violates the primary profession invariant.'
		);
	});
});

describe('catalogue and summary', () => {
	it.each([
		['a known profession', () => practiceCatalogue.professionLabel('psychiatre', 'Psychiatre (service)'), 'Psychiatrist'],
		[
			'a profession the catalogue lacks',
			() => practiceCatalogue.professionLabel('sophrologue', 'Sophrologue (service)'),
			'Sophrologue (service)'
		],
		['a known approach', () => practiceCatalogue.itemLabel('courant', { slug: 'tcc', label: 'TCC' }), 'CBT'],
		['a domain item', () => practiceCatalogue.itemLabel('axe', { slug: 'voix', label: 'Voix' }), 'Voice (ENT)'],
		[
			'an item the catalogue lacks',
			() => practiceCatalogue.itemLabel('axe', { slug: 'relaxation', label: 'Relaxation (service)' }),
			'Relaxation (service)'
		],
		['French practice language', () => practiceCatalogue.languageLabel('fr'), 'French'],
		['an unknown practice language', () => practiceCatalogue.languageLabel('de'), 'de']
	])('%s', (_name, lookup, expected) => {
		expect(lookup()).toBe(expected);
	});

	it('a domain screen of a profession without a presentation gets the generic one instead of failing', () => {
		const [screen] = buildFacetScreens(REFERENTIAL, ['sophrologue']);
		expect(practiceCatalogue.screen(screen, ['sophrologue'])).toEqual({ label: 'Domains', title: 'Your intervention domains', notes: [] });
		expect(() => practiceCatalogue.screen({ ...screen, professionType: undefined }, [])).toThrow(
			'Axe screen is missing its profession type: axe:sophrologue'
		);
	});

	it('notes follow the professions selected', () => {
		const draft = draftWith(['psychologue', 'psychiatre']);
		const notes = draft.facetScreens.map((s) => practiceCatalogue.screen(s, draft.selectedProfessionTypes).notes.length);
		expect(notes).toEqual([2, 0]);
	});

	it('summarizes professions, the primary and each screen with "other" texts', () => {
		const draft = draftWith(
			['psychologue', 'neuropsychologue'],
			{ courant: ['act', 'autre'], 'axe:neuropsychologue': ['tsa'] },
			{ courant: ' Focusing ' }
		);
		draft.setPrimaryProfession('neuropsychologue');
		expect(summarizePracticeProfile(draft)).toEqual({
			professions: ['Psychologist', 'Neuropsychologist'],
			primary: 'Neuropsychologist',
			screens: [
				{ key: 'courant', label: 'Approach', items: ['ACT', 'Other (specify) — Focusing'] },
				{ key: 'specialite', label: 'Specialties', items: [] },
				{ key: 'axe:neuropsychologue', label: 'Domains · Neuropsychologist', items: ['Autism spectrum disorder'] }
			]
		});
		draft.primaryProfessionType = '';
		expect(() => summarizePracticeProfile(draft)).toThrow('The practice profile has no resolvable primary profession.');
	});
});

describe('profile setup body', () => {
	const preview = (documents: number) => ({
		acceptance_token: 'tok',
		blocks: [
			{
				block_id: 'common',
				kind: 'common',
				jurisdictions: [],
				documents: Array.from({ length: documents }, (_, i) => ({ code: `d${i}`, name: 'D', version: '1', url: 'https://x/' })),
				informational_documents: [],
				available_legal_locales: ['fr'],
				selected_legal_locale: 'fr',
				previous_legal_locale: null
			}
		]
	});

	it.each([
		{ name: 'documents to accept, box unticked', documents: 2, ticked: false, accepted: false },
		{ name: 'documents to accept, box ticked', documents: 2, ticked: true, accepted: true },
		{ name: 'nothing to accept, nothing ticked', documents: 0, ticked: false, accepted: true }
	])('$name → accepted_legal_terms $accepted', async ({ documents, ticked, accepted }) => {
		const { ProfileSetupDraft } = await import('$lib/workspace/practice/setup-draft.svelte');
		const draft = new ProfileSetupDraft(REFERENTIAL, []);
		draft.firstName = ' Ada ';
		draft.lastName = 'Lovelace ';
		draft.toggleProfession('psychologue');
		expect(() => draft.body()).toThrow('Legal requirements must be previewed before submission.');
		draft.legalPreview = preview(documents);
		draft.legalAccepted = ticked;
		expect(draft.body()).toMatchObject({
			first_name: 'Ada',
			last_name: 'Lovelace',
			profession_types: ['psychologue'],
			practice_language: 'fr',
			practice_jurisdictions: [{ country_code: '', subdivision_codes: [] }],
			accepted_legal_terms: accepted,
			legal_acceptance_token: 'tok',
			legal_locale_selections: [{ block_id: 'common', locale: 'fr' }]
		});
	});
});
