// The overview's reading of a saved context: places by name, the practice language.
import type { Country, PracticeContext } from './referential';

export function placesSummary(context: PracticeContext, countries: readonly Country[]): string[] {
	return context.practice_jurisdictions.map((j) => {
		const country = countries.find((c) => c.code === j.country_code);
		const name = country?.name ?? j.country_code;
		if (!j.subdivision_codes.length) return name;
		return `${name} — ${j.subdivision_codes.map((code) => country?.subdivisions.find((s) => s.code === code)?.name ?? code).join(', ')}`;
	});
}
