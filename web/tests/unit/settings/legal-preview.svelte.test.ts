import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { setLocaleSource } from '$lib/i18n';
import LegalRequirementsPreview from '$lib/workspace/legal/legal-requirements-preview.svelte';
import {
	blockTitle,
	changeLabel,
	changeSummary,
	conjunction,
	documentHref,
	localeSelections,
	type LegalBlock,
	type LegalDocument
} from '$lib/workspace/legal/model';
import { COUNTRIES } from './fixtures';

let locale = 'en';
setLocaleSource(() => locale);
afterEach(() => {
	locale = 'en';
});

const doc = (name: string, kind?: string, previous?: string, extra: Partial<LegalDocument> = {}): LegalDocument => ({
	code: name.toLowerCase().replace(/\W+/g, '-'),
	name,
	version: '2.0',
	url: `https://legal.example/${name}`,
	change: kind ? { kind, previous_version: previous ?? null } : null,
	...extra
});

const block = (id: string, over: Partial<LegalBlock> = {}): LegalBlock => ({
	block_id: id,
	kind: 'common',
	jurisdictions: [],
	documents: [],
	informational_documents: [],
	available_legal_locales: ['en', 'fr'],
	selected_legal_locale: 'en',
	previous_legal_locale: null,
	...over
});

describe('change summary', () => {
	it.each([
		{ name: 'only first acceptances: no note', docs: [doc('Terms', 'first_acceptance')], lines: null },
		{
			name: 'all updated',
			docs: [doc('Terms', 'updated', '1'), doc('Privacy', 'updated', '1')],
			lines: ['Updated: Terms and Privacy.', null]
		},
		{
			name: 'updated and unchanged',
			docs: [doc('Terms', 'updated', '1'), doc('DPA', 'unchanged')],
			lines: ['Updated: Terms.', 'The other documents to accept retain their previous version.']
		},
		{
			name: 'all unchanged',
			docs: [doc('Terms', 'unchanged'), doc('DPA', 'unchanged')],
			lines: [null, 'The documents to accept are the same versions you previously accepted.']
		},
		{
			name: 'unchanged among first acceptances',
			docs: [doc('Terms', 'unchanged'), doc('DPA', 'first_acceptance')],
			lines: [null, 'Some documents to accept retain their previous version.']
		},
		{
			name: 'the same document updated in two blocks is named once',
			docs: [doc('Terms', 'updated', '1'), doc('Terms', 'updated', '1'), doc('DPA', 'updated', '1'), doc('Charter', 'updated', '1')],
			lines: ['Updated: Terms, DPA, and Charter.', null]
		}
	])('$name', ({ docs, lines }) => {
		const summary = changeSummary(docs);
		if (lines === null) expect(summary).toBeNull();
		else {
			expect([summary!.updated, summary!.others]).toEqual(lines);
			expect(summary!.coverage).toBe('Your confirmation covers all documents presented for acceptance.');
		}
	});

	it.each([
		['en', ['A'], 'A'],
		['en', ['A', 'B'], 'A and B'],
		['en', ['A', 'B', 'C'], 'A, B, and C'],
		['fr', ['A', 'B', 'C'], 'A, B et C']
	])('conjunction list in %s of %j', (lang, items, text) => {
		expect(conjunction(items, lang)).toBe(text);
	});
});

describe('block texts and labels', () => {
	it.each([
		{ name: 'common', over: { kind: 'common' }, title: 'Common documents' },
		{ name: 'one country', over: { kind: 'jurisdiction', jurisdictions: [{ country_code: 'FR' }] }, title: 'Documents for France' },
		{
			name: 'a territory and an unknown country',
			over: { kind: 'jurisdiction', jurisdictions: [{ country_code: 'CA', subdivision_code: 'CA-QC' }, { country_code: 'ZZ' }] },
			title: 'Documents for Canada — Québec and ZZ'
		}
	])('title of $name', ({ over, title }) => {
		expect(blockTitle(block('b', over as Partial<LegalBlock>), COUNTRIES)).toBe(title);
	});

	it.each([
		[{ kind: 'updated', previous_version: '1.2' }, 'New version: 1.2 → 2.0'],
		[{ kind: 'unchanged' }, 'Version unchanged'],
		[{ kind: 'first_acceptance' }, 'First acceptance'],
		[{ kind: 'unavailable' }, 'Document to review'],
		[null, null]
	])('change label of %j', (change, label) => {
		expect(changeLabel(change, '2.0')).toBe(label);
	});

	it('an update without its previous version is an error', () => {
		expect(() => changeLabel({ kind: 'updated', previous_version: null }, '2.0')).toThrow(
			'An updated legal document must identify its previous version.'
		);
	});

	it.each([
		['https://legal.example/terms', 'https://legal.example/terms'],
		['javascript:alert(1)', null],
		['/relative/path', null],
		['http://legal.example/terms', null]
	])('document address %s links to %s', (url, href) => {
		expect(documentHref(url, false)).toBe(href);
	});

	it('locale selections keep each block’s language and replace the one being changed', () => {
		const blocks = [block('common', { selected_legal_locale: 'fr' }), block('country-FR', { selected_legal_locale: 'fr' })];
		expect(localeSelections(blocks, { block_id: 'common', locale: 'en' })).toEqual([
			{ block_id: 'common', locale: 'en' },
			{ block_id: 'country-FR', locale: 'fr' }
		]);
	});
});

describe('the preview component', () => {
	let mounted: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (mounted) unmount(mounted);
		mounted = undefined;
		document.body.innerHTML = '';
	});

	function render(blocks: LegalBlock[]) {
		const onLocaleChange = vi.fn();
		const state = $state({ accepted: false });
		mounted = mount(LegalRequirementsPreview, {
			target: document.body,
			props: {
				preview: { blocks, acceptance_token: 't' },
				countries: COUNTRIES,
				onLocaleChange,
				get accepted() {
					return state.accepted;
				},
				set accepted(v: boolean) {
					state.accepted = v;
				}
			}
		});
		flushSync();
		return { onLocaleChange, state };
	}

	it('shows a language select only for blocks with several languages, the previous-language note, and the checkbox', () => {
		const { onLocaleChange, state } = render([
			block('common', { documents: [doc('Terms', 'updated', '1.0')], previous_legal_locale: 'fr' }),
			block('country-FR', {
				kind: 'jurisdiction',
				jurisdictions: [{ country_code: 'FR' }],
				available_legal_locales: ['fr'],
				selected_legal_locale: 'fr',
				documents: [doc('Hosting', 'first_acceptance', undefined, { url: 'javascript:x' })]
			})
		]);
		expect(document.querySelector('[data-legal-locale="common"]')).not.toBeNull();
		expect(document.querySelector('[data-legal-locale="country-FR"]')).toBeNull();
		expect(document.querySelector('[data-testid="legal-previous-language"]')?.textContent).toBe(
			'Language of your previous acceptances for this group: French. Documents currently shown in English.'
		);
		const terms = document.querySelector('[data-legal-document="terms"] a') as HTMLAnchorElement;
		expect([terms.textContent, terms.target, terms.rel]).toEqual(['Terms · v2.0', '_blank', 'noopener noreferrer']);
		// An address that is not a web address is shown without a link.
		expect(document.querySelector('[data-legal-document="hosting"] a')).toBeNull();
		expect(document.querySelector('[data-testid="legal-change-summary"]')?.textContent).toContain('Updated: Terms.');
		const select = document.querySelector('[data-legal-locale="common"]') as HTMLSelectElement;
		select.value = 'fr';
		select.dispatchEvent(new Event('change', { bubbles: true }));
		expect(onLocaleChange).toHaveBeenCalledWith('common', 'fr');
		const box = document.querySelector('[data-testid="legal-accept"] input') as HTMLInputElement;
		box.click();
		flushSync();
		expect(state.accepted).toBe(true);
	});

	it('with nothing to accept there is no checkbox, only the information links', () => {
		render([block('common', { informational_documents: [doc('Privacy')] })]);
		expect(document.querySelector('[data-testid="legal-accept"]')).toBeNull();
		expect(document.querySelector('[data-legal-information="privacy"] a')?.textContent).toBe('Privacy · v2.0');
	});

	it('reads in French with the interface', () => {
		locale = 'fr';
		render([block('common', { documents: [doc('CGU', 'unchanged')] })]);
		expect(document.body.textContent).toContain('Documents communs');
		expect(document.body.textContent).toContain('Version inchangée');
	});
});
