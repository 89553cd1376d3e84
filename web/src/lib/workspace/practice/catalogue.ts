// Localized labels for the referential's slugs. Every lookup falls back to what the service
// itself says, so a profession or a choice added on the service's side still reads well.
import { m } from '$lib/i18n';
import { APPROACH_LABELS, DOMAIN_LABELS, DOMAIN_SCREENS, PROFESSION_LABELS, SPECIALTY_LABELS } from './catalogue-labels';
import type { FacetScreen, Profession, ReferentialItem } from './referential';

const lookup = <T>(table: Readonly<Record<string, T>>, key: string): T | undefined => (Object.hasOwn(table, key) ? table[key] : undefined);

export interface ScreenPresentation {
	label: string;
	title: string;
	notes: string[];
}

export const practiceCatalogue = {
	professionLabel(type: string, fallback?: string): string {
		return lookup(PROFESSION_LABELS, type)?.() ?? fallback ?? type;
	},

	professionName(referential: readonly Profession[], type: string): string {
		const profession = referential.find((p) => p.type === type);
		if (!profession) throw new Error(`Profession is missing from the API referential: ${type}`);
		return this.professionLabel(type, profession.name);
	},

	itemLabel(type: string, item: Pick<ReferentialItem, 'slug' | 'label'>): string {
		// Per-profession groups are all labelled under "axe".
		const table = type === 'courant' ? APPROACH_LABELS : type === 'specialite' ? SPECIALTY_LABELS : DOMAIN_LABELS;
		return lookup(table, item.slug)?.() ?? item.label ?? item.slug;
	},

	/** The practice language's name; an unknown code shows as itself. */
	languageLabel(code: string): string {
		if (code === 'fr') return m.practice_language_fr();
		if (code === 'en') return m.practice_language_en();
		console.warn(`Unknown practice language: ${code}`);
		return code;
	},

	/** Label, title and notes of a screen for the professions selected. */
	screen(screen: FacetScreen, selectedTypes: readonly string[]): ScreenPresentation {
		if (screen.type === 'courant')
			return {
				label: m.practice_screen_courant_label(),
				title: m.practice_screen_courant_title(),
				notes: selectedTypes.includes('therapeute') ? [m.practice_screen_courant_note_therapeute()] : []
			};
		if (screen.type === 'specialite')
			return {
				label: m.practice_screen_specialite_label(),
				title: m.practice_screen_specialite_title(),
				notes: [
					m.practice_screen_specialite_note(),
					...(selectedTypes.includes('psychiatre') ? [m.practice_screen_specialite_note_psychiatre()] : [])
				]
			};
		const type = screen.professionType;
		if (!type) throw new Error(`Axe screen is missing its profession type: ${screen.key}`);
		const texts = lookup(DOMAIN_SCREENS, type);
		if (!texts) {
			// A profession the catalogue does not know yet: a generic presentation, no note.
			console.warn(`Missing axe presentation for profession: ${type}`);
			return { label: m.practice_axe_generic_label(), title: m.practice_axe_generic_title(), notes: [] };
		}
		return { label: texts.label(), title: texts.title(), notes: texts.note ? [texts.note()] : [] };
	}
};

export interface ProfileSummary {
	professions: string[];
	primary: string;
	screens: Array<{ key: string; label: string; items: string[] }>;
}

/** What the overview and the wizard's review show of a profile draft. */
export function summarizePracticeProfile(draft: {
	referential: readonly Profession[];
	selectedProfessionTypes: readonly string[];
	primaryProfessionType: string;
	facetScreens: FacetScreen[];
	selectionOf(key: string): string[];
	customTexts: Record<string, string>;
}): ProfileSummary {
	const types = draft.selectedProfessionTypes;
	const primaryType = types.length === 1 ? types[0] : draft.primaryProfessionType;
	if (!primaryType) throw new Error('The practice profile has no resolvable primary profession.');
	return {
		professions: types.map((t) => practiceCatalogue.professionName(draft.referential, t)),
		primary: practiceCatalogue.professionName(draft.referential, primaryType),
		screens: draft.facetScreens.map((screen) => {
			const presentation = practiceCatalogue.screen(screen, types);
			const label = screen.professionType
				? `${presentation.label} · ${practiceCatalogue.professionName(draft.referential, screen.professionType)}`
				: presentation.label;
			const items = draft.selectionOf(screen.key).map((slug) => {
				const item = screen.items.find((i) => i.slug === slug)!;
				const text = practiceCatalogue.itemLabel(screen.type, item);
				const custom = (draft.customTexts[screen.key] ?? '').trim();
				return item.is_other && custom ? `${text} — ${custom}` : text;
			});
			return { key: screen.key, label, items };
		})
	};
}
