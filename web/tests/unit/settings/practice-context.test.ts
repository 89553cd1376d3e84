import { describe, expect, it } from 'vitest';
import {
	filterPlaces,
	jurisdictionsAreValid,
	PracticeContextDraft,
	type JurisdictionRow
} from '$lib/workspace/practice/context-draft.svelte';
import { COUNTRIES } from './fixtures';

const rows = (...list: Array<[string, string[]]>): JurisdictionRow[] =>
	list.map(([countryCode, subdivisionCodes], i) => ({ id: i + 1, countryCode, subdivisionCodes }));

describe('practice context', () => {
	it.each([
		{ name: 'no row', rows: [], valid: false },
		{ name: 'a row without a country', rows: rows(['FR', []], ['', []]), valid: false },
		{ name: 'a country twice', rows: rows(['FR', []], ['FR', []]), valid: false },
		{ name: '"required" without a territory', rows: rows(['CA', []]), valid: false },
		{ name: '"required" with a territory', rows: rows(['CA', ['CA-QC']]), valid: true },
		{ name: '"none" with a stale territory list', rows: rows(['CH', ['CH-GE']]), valid: false },
		{ name: '"none" without territories', rows: rows(['FR', []]), valid: true },
		{ name: 'optional without territories', rows: rows(['BE', []]), valid: true },
		{ name: 'optional with territories', rows: rows(['BE', ['BE-BRU', 'BE-WAL']]), valid: true }
	])('$name → valid: $valid', ({ rows: list, valid }) => {
		expect(jurisdictionsAreValid(list, COUNTRIES)).toBe(valid);
	});

	it('choosing another country clears its territories; territories stay sorted; rows are added and removed by the rules', () => {
		const draft = new PracticeContextDraft(COUNTRIES);
		expect(draft.practiceJurisdictions).toEqual([{ id: 1, countryCode: '', subdivisionCodes: [] }]);
		draft.addRow(); // an empty row exists already
		expect(draft.practiceJurisdictions).toHaveLength(1);
		draft.setCountry(1, 'CA');
		draft.toggleSubdivision(1, 'CA-QC');
		draft.toggleSubdivision(1, 'CA-ON');
		expect(draft.practiceJurisdictions[0].subdivisionCodes).toEqual(['CA-ON', 'CA-QC']);
		draft.setCountry(1, 'CA'); // the same country keeps them
		expect(draft.practiceJurisdictions[0].subdivisionCodes).toEqual(['CA-ON', 'CA-QC']);
		draft.setCountry(1, 'BE');
		expect(draft.practiceJurisdictions[0].subdivisionCodes).toEqual([]);
		draft.removeRow(1); // the last row stays
		expect(draft.practiceJurisdictions).toHaveLength(1);
		draft.addRow();
		expect(draft.countriesFor(2).map((c) => c.code)).toEqual(['FR', 'CA', 'CH']);
		draft.setCountry(2, 'FR');
		draft.removeRow(1);
		expect(draft.payload()).toEqual({ practice_language: 'fr', practice_jurisdictions: [{ country_code: 'FR', subdivision_codes: [] }] });
	});

	it('hydrate numbers the rows from 1, sorts the territories and takes the snapshot', () => {
		const draft = new PracticeContextDraft(COUNTRIES);
		draft.hydrate({
			practice_language: 'en',
			practice_jurisdictions: [
				{ country_code: 'BE', subdivision_codes: ['BE-WAL', 'BE-BRU'] },
				{ country_code: 'FR', subdivision_codes: [] }
			]
		});
		expect(draft.practiceJurisdictions.map((r) => r.id)).toEqual([1, 2]);
		expect(draft.payload().practice_jurisdictions[0].subdivision_codes).toEqual(['BE-BRU', 'BE-WAL']);
		expect(draft.isDirty).toBe(false);
		draft.practiceLanguage = 'fr';
		expect(draft.isDirty).toBe(true);
		draft.practiceLanguage = 'en';
		draft.addRow();
		expect(draft.isDirty).toBe(true);
	});

	it.each([
		['', ['FR', 'CA', 'BE', 'CH', 'CA-QC', 'CA-ON', 'BE-BRU', 'BE-WAL']],
		['quebec', ['CA-QC']],
		['  QUÉB ', ['CA-QC']],
		['ca-on', ['CA-ON']],
		['bel', ['BE']],
		['xyz', []]
	])('the pickers’ search %j matches name and code without accents or case', (query, codes) => {
		const places = [...COUNTRIES.map(({ code, name }) => ({ code, name })), ...COUNTRIES.flatMap((c) => c.subdivisions)];
		expect(filterPlaces(places, query).map((p) => p.code)).toEqual(codes);
	});
});
