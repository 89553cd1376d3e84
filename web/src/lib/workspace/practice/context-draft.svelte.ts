// The practice context being edited: the countries (each with its territories) where the
// practitioner works, and the language of generated reports.
import type { Country, PracticeContext } from './referential';

export interface JurisdictionRow {
	id: number;
	countryCode: string;
	subdivisionCodes: string[];
}

/** Whether the rows name each country once, each with the territories its rule asks for. */
export function jurisdictionsAreValid(rows: readonly JurisdictionRow[], countries: readonly Country[]): boolean {
	if (rows.length === 0) return false;
	const seen = new Set<string>();
	for (const row of rows) {
		if (!row.countryCode || seen.has(row.countryCode)) return false;
		seen.add(row.countryCode);
		const rule = countries.find((c) => c.code === row.countryCode)?.subdivision_requirement;
		if (rule === 'required' && row.subdivisionCodes.length === 0) return false;
		if (rule === 'none' && row.subdivisionCodes.length > 0) return false;
	}
	return true;
}

export class PracticeContextDraft {
	practiceLanguage = $state('fr');
	practiceJurisdictions = $state<JurisdictionRow[]>([{ id: 1, countryCode: '', subdivisionCodes: [] }]);
	cleanSnapshot = $state<string | null>(null);
	private nextId = 2;

	readonly countries: readonly Country[];

	constructor(countries: readonly Country[]) {
		this.countries = countries;
	}

	get isComplete(): boolean {
		return jurisdictionsAreValid(this.practiceJurisdictions, this.countries);
	}

	get isDirty(): boolean {
		return this.cleanSnapshot !== null && JSON.stringify(this.payload()) !== this.cleanSnapshot;
	}

	country(code: string): Country | undefined {
		return this.countries.find((c) => c.code === code);
	}

	private update(id: number, change: (row: JurisdictionRow) => JurisdictionRow): void {
		this.practiceJurisdictions = this.practiceJurisdictions.map((row) => (row.id === id ? change(row) : row));
	}

	setCountry(id: number, code: string): void {
		this.update(id, (row) => (row.countryCode === code ? row : { ...row, countryCode: code, subdivisionCodes: [] }));
	}

	toggleSubdivision(id: number, code: string): void {
		this.update(id, (row) => ({
			...row,
			subdivisionCodes: (row.subdivisionCodes.includes(code)
				? row.subdivisionCodes.filter((c) => c !== code)
				: [...row.subdivisionCodes, code]
			).sort()
		}));
	}

	/** A new empty row, unless one is already empty. */
	addRow(): void {
		if (this.practiceJurisdictions.some((row) => row.countryCode === '')) return;
		this.practiceJurisdictions = [...this.practiceJurisdictions, { id: this.nextId++, countryCode: '', subdivisionCodes: [] }];
	}

	removeRow(id: number): void {
		if (this.practiceJurisdictions.length <= 1) return;
		this.practiceJurisdictions = this.practiceJurisdictions.filter((row) => row.id !== id);
	}

	/** The countries a row may choose: none chosen by another row. */
	countriesFor(id: number): Country[] {
		const taken = new Set(this.practiceJurisdictions.filter((r) => r.id !== id).map((r) => r.countryCode));
		return this.countries.filter((c) => !taken.has(c.code));
	}

	hydrate(context: PracticeContext): void {
		this.practiceLanguage = context.practice_language;
		const rows = context.practice_jurisdictions.map((j, i) => ({
			id: i + 1,
			countryCode: j.country_code,
			subdivisionCodes: [...j.subdivision_codes].sort()
		}));
		this.practiceJurisdictions = rows.length ? rows : [{ id: 1, countryCode: '', subdivisionCodes: [] }];
		this.nextId = this.practiceJurisdictions.length + 1;
		this.cleanSnapshot = JSON.stringify(this.payload());
	}

	jurisdictionsPayload(): PracticeContext['practice_jurisdictions'] {
		return this.practiceJurisdictions.map((row) => ({
			country_code: row.countryCode,
			subdivision_codes: [...row.subdivisionCodes].sort()
		}));
	}

	payload(): PracticeContext {
		return { practice_language: this.practiceLanguage, practice_jurisdictions: this.jurisdictionsPayload() };
	}
}

/** Text as the pickers compare it: no diacritics, trimmed, lower case. */
export function searchable(text: string): string {
	return text.normalize('NFD').replace(/\p{M}/gu, '').trim().toLowerCase();
}

/** The entries whose "name code" contains the query, compared as `searchable`. */
export function filterPlaces<T extends { code: string; name: string }>(entries: readonly T[], query: string): T[] {
	const wanted = searchable(query);
	if (!wanted) return [...entries];
	return entries.filter((e) => searchable(`${e.name} ${e.code}`).includes(wanted));
}
