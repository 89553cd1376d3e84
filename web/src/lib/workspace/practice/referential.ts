// The service's referentials behind the practice settings: professions with their groups of
// choices, and the places (countries with their territories) where one may practise.
export interface ReferentialItem {
	slug: string;
	label: string;
	order: number;
	is_other: boolean;
}

export interface ReferentialGroup {
	type: string;
	order: number;
	required: boolean;
	items: ReferentialItem[];
}

export interface Profession {
	type: string;
	name: string;
	groups: ReferentialGroup[];
}

export interface FacetSelection {
	type: string;
	slug: string;
	custom_text: string;
}

export interface PracticeProfile {
	profession_types: string[];
	primary_profession_type: string;
	facet_selections: FacetSelection[];
}

export interface Subdivision {
	code: string;
	name: string;
}

export interface Country {
	code: string;
	name: string;
	/** "required", "none", or anything else for optional. */
	subdivision_requirement: string;
	subdivisions: Subdivision[];
}

export interface PracticeJurisdiction {
	country_code: string;
	subdivision_codes: string[];
}

export interface PracticeContext {
	practice_language: string;
	practice_jurisdictions: PracticeJurisdiction[];
}

/** Approaches and specialties of every profession merge into one screen per type. */
export const MERGED_GROUP_TYPES: readonly string[] = Object.freeze(['courant', 'specialite']);

export interface FacetScreen {
	key: string;
	type: string;
	/** Only for per-profession screens. */
	professionType?: string;
	professionTypes: string[];
	required: boolean;
	requiredProfessionTypes: string[];
	/** slug -> the professions offering it. */
	itemProfessionTypes: Record<string, string[]>;
	items: ReferentialItem[];
}

const byOrderThenSlug = (a: ReferentialItem, b: ReferentialItem) => a.order - b.order || a.slug.localeCompare(b.slug);

/** The screens of choices that the selected professions (in selection order) ask for. */
export function buildFacetScreens(professions: readonly Profession[], selectedTypes: readonly string[]): FacetScreen[] {
	const merged = new Map<string, FacetScreen & { order: number }>();
	const own: FacetScreen[] = [];
	for (const type of selectedTypes) {
		const profession = professions.find((p) => p.type === type);
		if (!profession) continue;
		for (const group of profession.groups) {
			if (MERGED_GROUP_TYPES.includes(group.type)) {
				let screen = merged.get(group.type);
				if (!screen) {
					screen = {
						key: group.type,
						type: group.type,
						professionTypes: [],
						required: false,
						requiredProfessionTypes: [],
						itemProfessionTypes: {},
						items: [],
						order: group.order
					};
					merged.set(group.type, screen);
				}
				screen.order = Math.min(screen.order, group.order);
				if (!screen.professionTypes.includes(type)) screen.professionTypes.push(type);
				if (group.required) {
					screen.required = true;
					if (!screen.requiredProfessionTypes.includes(type)) screen.requiredProfessionTypes.push(type);
				}
				for (const item of group.items) {
					const offering = (screen.itemProfessionTypes[item.slug] ??= []);
					if (!offering.includes(type)) offering.push(type);
					if (!screen.items.some((i) => i.slug === item.slug)) screen.items.push(item);
				}
			} else {
				const itemProfessionTypes: Record<string, string[]> = {};
				for (const item of group.items) itemProfessionTypes[item.slug] = [type];
				own.push({
					key: `axe:${type}`,
					type: group.type,
					professionType: type,
					professionTypes: [type],
					required: group.required,
					requiredProfessionTypes: group.required ? [type] : [],
					itemProfessionTypes,
					items: [...group.items]
				});
			}
		}
	}
	const mergedScreens = [...merged.values()]
		.sort((a, b) => a.order - b.order)
		.map(({ order: _order, ...screen }) => ({ ...screen, items: [...screen.items].sort(byOrderThenSlug) }));
	return [...mergedScreens, ...own];
}

/** A screen's choices are acceptable: required professions each picked one of theirs, an "other" has its text. */
export function isScreenSatisfied(screen: FacetScreen, selected: readonly string[], customText: string): boolean {
	if (selected.length === 0) return screen.requiredProfessionTypes.length === 0;
	const otherPicked = screen.items.some((i) => i.is_other && selected.includes(i.slug));
	if (otherPicked && customText.trim() === '') return false;
	return screen.requiredProfessionTypes.every((type) => selected.some((slug) => screen.itemProfessionTypes[slug]?.includes(type)));
}
