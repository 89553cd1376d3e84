// The practice profile being edited: selected professions, the primary one, and the choices
// made on each screen, kept consistent with the referential as professions come and go.
import { buildFacetScreens, isScreenSatisfied, type FacetScreen, type PracticeProfile, type Profession } from './referential';

export class PracticeProfileDraft {
	selectedProfessionTypes = $state<string[]>([]);
	primaryProfessionType = $state('');
	/** screen key -> selected slugs */
	selections = $state<Record<string, string[]>>({});
	/** screen key -> free text of its "other" item */
	customTexts = $state<Record<string, string>>({});
	unavailableSelectionCount = $state(0);
	cleanSnapshot = $state<string | null>(null);

	readonly referential: readonly Profession[];

	constructor(referential: readonly Profession[]) {
		this.referential = referential;
	}

	get selectedProfessions(): Profession[] {
		return this.selectedProfessionTypes
			.map((t) => this.referential.find((p) => p.type === t))
			.filter((p): p is Profession => p !== undefined);
	}

	get facetScreens(): FacetScreen[] {
		return buildFacetScreens(this.referential, this.selectedProfessionTypes);
	}

	selectionOf(key: string): string[] {
		return this.selections[key] ?? [];
	}

	isSatisfied(screen: FacetScreen): boolean {
		return isScreenSatisfied(screen, this.selectionOf(screen.key), this.customTexts[screen.key] ?? '');
	}

	get primaryIsValid(): boolean {
		return this.primaryProfessionType !== '' && this.selectedProfessionTypes.includes(this.primaryProfessionType);
	}

	get isComplete(): boolean {
		const count = this.selectedProfessionTypes.length;
		if (count === 0) return false;
		if (count > 1 && !this.primaryIsValid) return false;
		return this.facetScreens.every((s) => this.isSatisfied(s));
	}

	get isDirty(): boolean {
		if (this.cleanSnapshot === null) return false;
		return this.unavailableSelectionCount > 0 || JSON.stringify(this.payload()) !== this.cleanSnapshot;
	}

	toggleProfession(type: string): void {
		if (!this.referential.some((p) => p.type === type)) throw new Error(`Unknown profession type: ${type}`);
		this.selectedProfessionTypes = this.selectedProfessionTypes.includes(type)
			? this.selectedProfessionTypes.filter((t) => t !== type)
			: [...this.selectedProfessionTypes, type];
		this.prune();
	}

	setPrimaryProfession(type: string): void {
		if (!this.selectedProfessionTypes.includes(type)) throw new Error('The primary profession must be selected.');
		this.primaryProfessionType = type;
	}

	toggleItem(key: string, slug: string): void {
		const current = this.selectionOf(key);
		this.selections = { ...this.selections, [key]: current.includes(slug) ? current.filter((s) => s !== slug) : [...current, slug] };
	}

	setCustomText(key: string, text: string): void {
		this.customTexts = { ...this.customTexts, [key]: text };
	}

	/** Drops what the current professions no longer offer. */
	private prune(): void {
		if (!this.selectedProfessionTypes.includes(this.primaryProfessionType)) this.primaryProfessionType = '';
		const screens = new Map(this.facetScreens.map((s) => [s.key, s]));
		const selections: Record<string, string[]> = {};
		for (const [key, slugs] of Object.entries(this.selections)) {
			const screen = screens.get(key);
			if (!screen) continue;
			const kept = slugs.filter((slug) => screen.items.some((i) => i.slug === slug));
			if (kept.length) selections[key] = kept;
		}
		const customTexts: Record<string, string> = {};
		for (const [key, text] of Object.entries(this.customTexts)) if (selections[key]?.length) customTexts[key] = text;
		this.selections = selections;
		this.customTexts = customTexts;
	}

	/** Takes a saved profile as the clean state. */
	hydrate(profile: PracticeProfile): void {
		const types = profile.profession_types ?? [];
		const primary = profile.primary_profession_type ?? '';
		// A single profession is its own primary even when the service leaves the field empty.
		const primaryOk = types.includes(primary) || (primary === '' && types.length === 1);
		if (types.length === 0 || !primaryOk) throw new Error('Practice profile response violates the primary profession invariant.');
		this.selectedProfessionTypes = [...types];
		this.primaryProfessionType = primary || types[0];
		const screens = this.facetScreens;
		const selections: Record<string, string[]> = {};
		const customTexts: Record<string, string> = {};
		let unavailable = 0;
		for (const selection of profile.facet_selections ?? []) {
			const screen = screens.find((s) => s.type === selection.type && s.items.some((i) => i.slug === selection.slug));
			if (!screen) {
				unavailable += 1;
				continue;
			}
			const list = (selections[screen.key] ??= []);
			if (!list.includes(selection.slug)) list.push(selection.slug);
			if (selection.custom_text) customTexts[screen.key] = selection.custom_text;
		}
		this.selections = selections;
		this.customTexts = customTexts;
		this.unavailableSelectionCount = unavailable;
		this.cleanSnapshot = JSON.stringify(this.payload());
	}

	payload(): PracticeProfile {
		const facet_selections = this.facetScreens.flatMap((screen) =>
			this.selectionOf(screen.key).map((slug) => ({
				type: screen.type,
				slug,
				custom_text: screen.items.find((i) => i.slug === slug)?.is_other ? (this.customTexts[screen.key] ?? '').trim() : ''
			}))
		);
		return {
			profession_types: [...this.selectedProfessionTypes],
			primary_profession_type: this.selectedProfessionTypes.length > 1 ? this.primaryProfessionType : '',
			facet_selections
		};
	}
}
