// The legal documents that apply to a practice, as the service groups them in blocks, and
// what the pages say about them: change summaries, block titles, change and status labels.
import { currentLocale, m } from '$lib/i18n';
import type { Country } from '$lib/workspace/practice/referential';

/** The account's legal-acceptance status as the service answers it (the layout loads it). */
export type LegalStatus = Record<string, unknown>;

export interface LegalChange {
	kind: string;
	previous_version?: string | null;
}

export interface LegalDocument {
	code: string;
	name: string;
	version: string;
	url: string;
	status?: string;
	change?: LegalChange | null;
}

export interface LegalBlock {
	block_id: string;
	kind: string;
	jurisdictions: Array<{ country_code: string; subdivision_code?: string | null }>;
	documents: LegalDocument[];
	informational_documents: LegalDocument[];
	available_legal_locales: string[];
	selected_legal_locale: string;
	previous_legal_locale?: string | null;
}

export interface LegalPreview {
	blocks: LegalBlock[];
	acceptance_token: string;
	is_up_to_date?: boolean;
	requires_action?: boolean;
	acceptance_deadline_at?: string | null;
}

export interface LegalStatusData {
	is_up_to_date: boolean;
	requires_action: boolean;
	has_pending_acceptances: boolean;
	acceptance_deadline_at?: string | null;
	blocks: LegalBlock[];
}

export interface LocaleSelection {
	block_id: string;
	locale: string;
}

/** The long conjunction list of the interface language ("A, B and C"). */
export function conjunction(items: readonly string[], locale: string = currentLocale()): string {
	return new Intl.ListFormat(locale, { style: 'long', type: 'conjunction' }).format(items);
}

export const hasDocumentsToAccept = (preview: { blocks: readonly LegalBlock[] } | null | undefined): boolean =>
	!!preview && preview.blocks.some((b) => b.documents.length > 0);

/** One entry per block: its selected locale, or `replace`'s locale for that block. */
export function localeSelections(blocks: readonly LegalBlock[], replace?: LocaleSelection): LocaleSelection[] {
	return blocks.map((b) => ({
		block_id: b.block_id,
		locale: replace && replace.block_id === b.block_id ? replace.locale : b.selected_legal_locale
	}));
}

/** The lines of the "What has changed" note, or null when there is nothing to say. */
export function changeSummary(
	documents: readonly LegalDocument[],
	locale: string = currentLocale()
): { updated: string | null; others: string | null; coverage: string } | null {
	const kinds = documents.map((d) => d.change?.kind);
	const updated = documents.filter((d) => d.change?.kind === 'updated');
	const unchanged = kinds.filter((k) => k === 'unchanged').length;
	if (updated.length === 0 && unchanged === 0) return null;
	const names = [...new Set(updated.map((d) => d.name))];
	let others: string | null = null;
	if (unchanged > 0) {
		if (updated.length + unchanged === documents.length && updated.length > 0) others = m.legal_summary_others_previous();
		else if (unchanged === documents.length) others = m.legal_summary_all_unchanged();
		else others = m.legal_summary_some_unchanged();
	}
	return {
		updated: names.length ? m.legal_summary_updated({ documents: conjunction(names, locale) }) : null,
		others,
		coverage: m.legal_summary_coverage()
	};
}

function placeName(place: { country_code: string; subdivision_code?: string | null }, countries: readonly Country[]): string {
	const country = countries.find((c) => c.code === place.country_code);
	const countryName = country?.name ?? place.country_code;
	if (!place.subdivision_code) return countryName;
	const sub = country?.subdivisions.find((s) => s.code === place.subdivision_code)?.name ?? place.subdivision_code;
	return `${countryName} — ${sub}`;
}

export function blockTitle(block: LegalBlock, countries: readonly Country[], locale: string = currentLocale()): string {
	if (block.kind === 'common') return m.legal_block_common();
	return m.legal_block_places({
		jurisdictions: conjunction(
			block.jurisdictions.map((p) => placeName(p, countries)),
			locale
		)
	});
}

export const blockDescription = (block: LegalBlock): string =>
	block.kind === 'common' ? m.legal_block_common_description() : m.legal_block_places_description();

export function changeLabel(change: LegalChange | null | undefined, version: string): string | null {
	switch (change?.kind) {
		case 'updated':
			if (!change.previous_version) throw new Error('An updated legal document must identify its previous version.');
			return m.legal_change_updated({ previous: change.previous_version, current: version });
		case 'unchanged':
			return m.legal_change_unchanged();
		case 'first_acceptance':
			return m.legal_change_first();
		case 'unavailable':
			return m.legal_change_unavailable();
		default:
			return null;
	}
}

export function statusLabel(status: string | undefined): string {
	if (status === 'accepted') return m.legal_status_accepted();
	if (status === 'pending') return m.legal_status_pending();
	if (status === 'upcoming') return m.legal_status_upcoming();
	return m.legal_status_information();
}

/** A language's name in the interface language ("fr" -> "French"). */
export function localeName(code: string, locale: string = currentLocale()): string {
	try {
		return new Intl.DisplayNames([locale], { type: 'language' }).of(code) ?? code;
	} catch {
		return code;
	}
}

/** The note on a block shown in another language than earlier acceptances, or null. */
export function previousLanguageNote(block: LegalBlock, locale: string = currentLocale()): string | null {
	const previous = block.previous_legal_locale;
	if (!previous || previous === block.selected_legal_locale) return null;
	const params = { previous: localeName(previous, locale), current: localeName(block.selected_legal_locale, locale) };
	return block.available_legal_locales.includes(previous)
		? m.legal_previous_language(params)
		: m.legal_previous_language_unavailable(params);
}

/** Documents link out only to web addresses; anything else is shown as plain text. */
export function documentHref(url: string, allowHttp = import.meta.env.DEV): string | null {
	try {
		const parsed = new URL(url);
		if (parsed.protocol === 'https:' || (allowHttp && parsed.protocol === 'http:')) return parsed.href;
	} catch {
		// not an absolute address
	}
	return null;
}

/** A deadline in the long date style of the interface language. */
export function formatDeadline(value: string, locale: string = currentLocale()): string {
	const date = new Date(value);
	return Number.isNaN(date.getTime()) ? value : new Intl.DateTimeFormat(locale, { dateStyle: 'long' }).format(date);
}
