import { describe, expect, it } from 'vitest';
import { setLocaleSource } from '$lib/i18n';
import { LegalPreviewFlow } from '$lib/workspace/legal/preview-flow.svelte';
import type { LegalPreview, LocaleSelection } from '$lib/workspace/legal/model';

setLocaleSource(() => 'en');

const preview = (locale: string, documents = 1): LegalPreview => ({
	acceptance_token: `tok-${locale}`,
	blocks: [
		{
			block_id: 'common',
			kind: 'common',
			jurisdictions: [],
			documents: Array.from({ length: documents }, () => ({ code: 'terms', name: 'Terms', version: '1', url: 'https://x/' })),
			informational_documents: [],
			available_legal_locales: ['en', 'fr'],
			selected_legal_locale: locale,
			previous_legal_locale: null
		}
	]
});

// Answers that the test releases in any order.
function deferredService() {
	const pending: Array<{ locales: LocaleSelection[]; resolve: (p: LegalPreview | null) => void }> = [];
	const flow = new LegalPreviewFlow((locales) => new Promise((resolve) => pending.push({ locales, resolve })));
	return { flow, pending };
}

describe('legal preview flow', () => {
	it('two quick language changes keep only the second answer and leave the box unticked', async () => {
		const { flow, pending } = deferredService();
		const first = flow.request();
		pending[0].resolve(preview('en'));
		await first;
		flow.accepted = true;
		const toFrench = flow.changeLocale('common', 'fr');
		const backToEnglish = flow.changeLocale('common', 'en');
		expect(pending.map((p) => p.locales)).toEqual([[], [{ block_id: 'common', locale: 'fr' }], [{ block_id: 'common', locale: 'en' }]]);
		expect(flow.accepted).toBe(false);
		pending[2].resolve(preview('en'));
		await backToEnglish;
		pending[1].resolve(preview('fr'));
		await toFrench;
		expect(flow.preview?.blocks[0].selected_legal_locale).toBe('en');
		expect([flow.loading, flow.accepted]).toEqual([false, false]);
	});

	it.each([
		{ name: 'a failed answer', answer: null, error: true, satisfied: false },
		{ name: 'documents to accept, unticked', answer: preview('en'), error: false, satisfied: false },
		{ name: 'nothing to accept', answer: preview('en', 0), error: false, satisfied: true }
	])('$name', async ({ answer, error, satisfied }) => {
		const { flow, pending } = deferredService();
		const done = flow.request();
		pending[0].resolve(answer);
		await done;
		expect(flow.error !== null).toBe(error);
		expect(flow.satisfied).toBe(satisfied);
		if (answer) expect(flow.body().accepted_legal_terms).toBe(satisfied);
	});

	it('a change of the proposed practice discards what was shown, and a late answer to it', async () => {
		const { flow, pending } = deferredService();
		const late = flow.request();
		flow.discard();
		pending[0].resolve(preview('en'));
		await late;
		expect(flow.preview).toBeNull();
		expect(() => flow.body()).toThrow('Legal requirements must be previewed before submission.');
	});
});
