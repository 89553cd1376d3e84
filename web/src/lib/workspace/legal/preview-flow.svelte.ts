// The legal step of the practice editors and the profile setup: a preview of the documents
// the proposed practice makes applicable, the language of each block, and the acceptance box.
import { m } from '$lib/i18n';
import { hasDocumentsToAccept, localeSelections, type LegalPreview, type LocaleSelection } from './model';

export interface LegalAcceptanceBody {
	accepted_legal_terms: boolean;
	legal_acceptance_token: string;
	legal_locale_selections: LocaleSelection[];
}

export class LegalPreviewFlow {
	preview = $state<LegalPreview | null>(null);
	accepted = $state(false);
	loading = $state(false);
	error = $state<string | null>(null);
	private latest = 0;
	private readonly fetchPreview: (locales: LocaleSelection[]) => Promise<LegalPreview | null>;

	constructor(fetchPreview: (locales: LocaleSelection[]) => Promise<LegalPreview | null>) {
		this.fetchPreview = fetchPreview;
	}

	get hasDocuments(): boolean {
		return hasDocumentsToAccept(this.preview);
	}

	/** Whether the legal step lets the user go on. */
	get satisfied(): boolean {
		return this.preview !== null && (!this.hasDocuments || this.accepted);
	}

	/** Asks for a preview; only the latest request's answer is kept. Resolves to that preview or null. */
	async request(replace?: LocaleSelection): Promise<LegalPreview | null> {
		const id = ++this.latest;
		const locales = this.preview ? localeSelections(this.preview.blocks, replace) : replace ? [replace] : [];
		this.loading = true;
		this.accepted = false;
		this.error = null;
		try {
			const preview = await this.fetchPreview(locales);
			if (id !== this.latest) return null;
			if (!preview || !Array.isArray(preview.blocks)) {
				this.error = m.legal_preview_failed();
				return null;
			}
			this.preview = preview;
			return preview;
		} catch (error) {
			if (id !== this.latest) return null;
			console.error('Failed to load the legal requirements:', error);
			this.error = m.legal_preview_failed();
			return null;
		} finally {
			if (id === this.latest) this.loading = false;
		}
	}

	changeLocale(blockId: string, locale: string): Promise<LegalPreview | null> {
		return this.request({ block_id: blockId, locale });
	}

	/** The proposed practice changed: what was shown no longer applies. */
	discard(): void {
		this.latest += 1;
		this.preview = null;
		this.accepted = false;
		this.loading = false;
		this.error = null;
	}

	/** The acceptance fields of a save; acceptance is claimed only when nothing needs it or the box is ticked. */
	body(): LegalAcceptanceBody {
		if (!this.preview) throw new Error('Legal requirements must be previewed before submission.');
		return {
			accepted_legal_terms: !this.hasDocuments || this.accepted,
			legal_acceptance_token: this.preview.acceptance_token,
			legal_locale_selections: localeSelections(this.preview.blocks)
		};
	}
}
