import type { Country, Profession, ReferentialItem } from '$lib/workspace/practice/referential';

const item = (slug: string, order: number, label = slug, is_other = false): ReferentialItem => ({ slug, label, order, is_other });

// Two professions sharing approaches; the psychiatrist requires a specialty among its own.
export const REFERENTIAL: Profession[] = [
	{
		type: 'psychologue',
		name: 'Psychologue (service)',
		groups: [
			{ type: 'specialite', order: 2, required: false, items: [item('adultes', 1), item('tca', 2)] },
			{ type: 'courant', order: 1, required: true, items: [item('tcc', 2), item('act', 1), item('autre', 9, 'Autre', true)] }
		]
	},
	{
		type: 'psychiatre',
		name: 'Psychiatre (service)',
		groups: [
			{ type: 'courant', order: 3, required: false, items: [item('tcc', 5), item('emdr', 2)] },
			{ type: 'specialite', order: 0, required: true, items: [item('psychose', 1), item('adultes', 1)] }
		]
	},
	{
		type: 'neuropsychologue',
		name: 'Neuropsy',
		groups: [{ type: 'axe', order: 1, required: true, items: [item('tdah', 2), item('tsa', 1)] }]
	},
	{
		type: 'dieteticien',
		name: 'Diet',
		groups: [{ type: 'axe', order: 1, required: false, items: [item('tca', 1), item('autre_diet', 2, 'Autre', true)] }]
	},
	{
		type: 'sophrologue',
		name: 'Sophrologue (service)',
		groups: [{ type: 'axe', order: 1, required: false, items: [item('relaxation', 1, 'Relaxation (service)')] }]
	}
];

export const COUNTRIES: Country[] = [
	{ code: 'FR', name: 'France', subdivision_requirement: 'none', subdivisions: [] },
	{
		code: 'CA',
		name: 'Canada',
		subdivision_requirement: 'required',
		subdivisions: [
			{ code: 'CA-QC', name: 'Québec' },
			{ code: 'CA-ON', name: 'Ontario' }
		]
	},
	{
		code: 'BE',
		name: 'Belgique',
		subdivision_requirement: 'optional',
		subdivisions: [
			{ code: 'BE-BRU', name: 'Bruxelles' },
			{ code: 'BE-WAL', name: 'Wallonie' }
		]
	},
	{ code: 'CH', name: 'Suisse', subdivision_requirement: 'none', subdivisions: [] }
];
