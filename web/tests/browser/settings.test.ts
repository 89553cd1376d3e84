// @vitest-environment node
// Settings, profile setup, legal documents and referrals against the local service.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, settled } from './harness';
import { openAccount, useServiceSite, type OpenOptions } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');
const FRESH = { email: 'fresh@nuvra.example', password: 'fresh-pass-1234' };
const INVITATION = 'A1B2C3D4-0000-4000-8000-00000000ABCD';

describe.skipIf(!canRun)('settings, profile setup, legal documents and referrals', () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);
	const open = (options: OpenOptions = {}) => openAccount(env, 'browser', { viewport: { width: 1280, height: 800 }, ...options });
	const log = async (endpoint: string) =>
		(await control('GET', `log?endpoint=${endpoint}`)).entries as Array<{ method: string; path: string; status: number; json?: any }>;
	const ready = (page: Page, id: string) => page.waitForSelector(`[data-page="${id}"]`, { timeout: 15000 });
	const forward = (page: Page) => page.locator('[data-action="forward"]');
	const stepIs = (page: Page, step: string) => page.waitForSelector(`[data-step="${step}"]`, { timeout: 10000 });

	async function shoot(page: Page, name: string) {
		mkdirSync(ARTIFACTS, { recursive: true });
		await settled(page);
		await page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) });
	}

	async function freshAccount(options: OpenOptions = {}) {
		await control('POST', 'accounts/users', { ...FRESH, needs_profile_setup: true });
		return open({ as: FRESH, ...options });
	}

	// Identity, France, psychologist with CBT; the specialties are skipped.
	async function setUpToLegal(page: Page) {
		await stepIs(page, 'identity');
		expect(await forward(page).isDisabled()).toBe(true);
		await page.locator('#first-name').fill(' Ada ');
		await page.locator('#last-name').fill('Lovelace');
		await forward(page).click();
		await stepIs(page, 'jurisdiction');
		expect(await forward(page).isDisabled()).toBe(true);
		await page.locator('[data-combobox="country-1"]').click();
		await page.locator('[data-combobox-search="country-1"]').fill('fran');
		await page.locator('[role="option"][data-option="FR"]').click();
		await forward(page).click();
		await stepIs(page, 'professions');
		await page.locator('[data-profession="psychologue"] input').check();
		await forward(page).click();
		await stepIs(page, 'facet:courant');
		await page.locator('[data-item="tcc"] input').check();
		await forward(page).click();
		await stepIs(page, 'facet:specialite');
		expect(await forward(page).textContent()).toContain('Skip');
		await forward(page).click();
		await stepIs(page, 'legal');
	}

	it('a fresh account sets its profile up with documents to accept and reaches the dashboard', async () => {
		const { context, page, origin } = await freshAccount();
		await page.goto(`${origin}/dashboard`);
		await page.waitForURL(`${origin}/profile-setup`);
		await ready(page, '/profile-setup');
		expect(await page.getByTestId('setup-brand').textContent()).toContain('Welcome to Nuvra!');
		await setUpToLegal(page);
		expect(await page.getByTestId('wizard-step').textContent()).toBe('Step 6 of 6 · Legal documents');
		// The French block exists in French only: no language select there.
		expect(await page.locator('[data-legal-locale="common"]').count()).toBe(1);
		expect(await page.locator('[data-legal-locale="country-FR"]').count()).toBe(0);
		expect(await forward(page).isDisabled()).toBe(true);
		await shoot(page, 'profile-setup-legal-en');
		await page.getByTestId('legal-accept').locator('input').check();
		expect(await forward(page).textContent()).toContain('Finish');
		await forward(page).click();
		await page.waitForURL(`${origin}/dashboard`);
		const [submitted] = await log('submitProfileSetup');
		expect(submitted.status).toBe(201);
		expect(submitted.json).toMatchObject({
			first_name: 'Ada',
			last_name: 'Lovelace',
			practice_language: 'fr',
			practice_jurisdictions: [{ country_code: 'FR', subdivision_codes: [] }],
			profession_types: ['psychologue'],
			primary_profession_type: '',
			facet_selections: [{ type: 'courant', slug: 'tcc', custom_text: '' }],
			accepted_legal_terms: true,
			legal_locale_selections: [
				{ block_id: 'common', locale: 'en' },
				{ block_id: 'country-FR', locale: 'fr' }
			]
		});
		expect(typeof submitted.json.legal_acceptance_token).toBe('string');
		await page.waitForSelector('[data-slot="app-header"]');
		expect(await page.getByTestId('legal-banner').count()).toBe(0);
		await context.close();
	}, 90000);

	it('without documents to accept the setup finishes without ticking and still claims acceptance', async () => {
		await control('PUT', 'practice/catalogue', { codes: [] });
		const { context, page, origin } = await freshAccount();
		await page.goto(`${origin}/profile-setup`);
		await setUpToLegal(page);
		expect(await page.getByTestId('legal-accept').count()).toBe(0);
		await forward(page).click();
		await page.waitForURL(`${origin}/dashboard`);
		const [submitted] = await log('submitProfileSetup');
		expect([submitted.status, submitted.json.accepted_legal_terms]).toEqual([201, true]);
		await context.close();
	}, 90000);

	it('a profile set up meanwhile (conflict) lands on the dashboard', async () => {
		await control('PUT', 'practice/catalogue', { codes: [] });
		const { context, page, origin } = await freshAccount();
		await page.goto(`${origin}/profile-setup`);
		await setUpToLegal(page);
		// Another tab finishes first.
		await page.evaluate(async () => {
			const csrf = document.cookie.match(/csrftoken=([^;]+)/)?.[1] ?? '';
			const preview = await (
				await fetch('/api/legal/requirements/preview/', {
					method: 'POST',
					headers: { 'content-type': 'application/json', 'x-csrftoken': csrf },
					body: JSON.stringify({
						practice_jurisdictions: [{ country_code: 'FR', subdivision_codes: [] }],
						profession_codes: ['psychologue']
					})
				})
			).json();
			await fetch('/api/accounts/profile-setup/', {
				method: 'POST',
				headers: { 'content-type': 'application/json', 'x-csrftoken': csrf },
				body: JSON.stringify({
					first_name: 'A',
					last_name: 'L',
					practice_language: 'fr',
					practice_jurisdictions: [{ country_code: 'FR', subdivision_codes: [] }],
					profession_types: ['psychologue'],
					primary_profession_type: '',
					facet_selections: [{ type: 'courant', slug: 'tcc', custom_text: '' }],
					accepted_legal_terms: true,
					legal_acceptance_token: preview.acceptance_token,
					legal_locale_selections: []
				})
			});
		});
		await forward(page).click();
		await page.waitForURL(`${origin}/dashboard`);
		expect((await log('submitProfileSetup')).map((e) => e.status)).toEqual([201, 409]);
		await page.waitForSelector('[data-slot="app-header"]');
		await context.close();
	}, 90000);

	it('the legal review accepts a new version; the banner shows everywhere but the review and then goes away', async () => {
		await control('POST', 'practice/publish', { code: 'terms', version: '3.1' });
		for (const locale of ['en', 'fr'] as const) {
			await control('PUT', 'workspace/profile', { language: locale });
			const { context, page, origin } = await open({ locale: locale === 'fr' ? 'fr-FR' : 'en-US' });
			await page.goto(`${origin}/dashboard`);
			await page.getByTestId('legal-banner').waitFor();
			if (locale === 'en') expect(await page.getByTestId('legal-banner').textContent()).toContain('Your acceptance is required');
			await page.getByTestId('legal-banner').locator('a').click();
			await page.waitForURL(`${origin}/legal-review`);
			await ready(page, '/(app)/legal-review');
			await page.getByTestId('legal-review-alert').waitFor();
			expect(await page.getByTestId('legal-banner').count()).toBe(0);
			if (locale === 'en') {
				expect(await page.getByTestId('legal-change-summary').textContent()).toContain('Updated: Terms of service.');
				expect(await page.locator('[data-legal-document="terms"] [data-change="updated"]').textContent()).toBe('New version: 3.0 → 3.1');
			}
			await shoot(page, `legal-review-${locale}`);
			if (locale === 'fr') {
				await context.close();
				break;
			}
			const accept = page.locator('[data-action="accept"]');
			expect(await accept.isDisabled()).toBe(true);
			await page.getByTestId('legal-accept').locator('input').check();
			await accept.click();
			await page.waitForURL(`${origin}/settings/legal-documents`);
			await page.getByTestId('legal-status-card').waitFor();
			expect(await page.getByTestId('legal-status-card').getAttribute('data-status')).toBe('up-to-date');
			expect(await page.getByTestId('legal-banner').count()).toBe(0);
			const [accepted] = await log('acceptLegalDocuments');
			expect(accepted.json).toMatchObject({
				accepted_legal_terms: true,
				legal_locale_selections: [
					{ block_id: 'common', locale: 'en' },
					{ block_id: 'country-FR', locale: 'fr' }
				]
			});
			await context.close();
			// French: publish again so there is something to review.
			await control('POST', 'practice/publish', { code: 'terms', version: '3.2' });
		}
	}, 90000);

	it('an acceptance answered without confirmation keeps the user on the review with the reload message', async () => {
		await control('POST', 'practice/publish', { code: 'terms', version: '3.1' });
		await control('POST', 'faults', {
			match: { endpoint: 'acceptLegalDocuments' },
			times: 1,
			action: {
				status: 200,
				json: { is_up_to_date: false, requires_action: true, has_pending_acceptances: true, acceptance_deadline_at: null, blocks: [] }
			}
		});
		const { context, page, origin } = await open();
		await page.goto(`${origin}/legal-review`);
		await page.getByTestId('legal-review-alert').waitFor();
		await page.getByTestId('legal-accept').locator('input').check();
		await page.locator('[data-action="accept"]').click();
		await expect
			.poll(() => page.getByTestId('legal-accept-error').textContent())
			.toBe('We could not record your acceptance. The documents may have changed; reload the page and try again.');
		expect(new URL(page.url()).pathname).toBe('/legal-review');
		await context.close();
	}, 60000);

	it('a practice profile save that hits a stale acceptance token shows the documents again, then saves', async () => {
		await control('POST', 'practice/publish', { code: 'dpa', version: '2.2' });
		const { context, page, origin } = await open();
		await page.goto(`${origin}/settings/practice-profile`);
		await ready(page, '/(app)/settings/practice-profile');
		await stepIs(page, 'professions');
		await forward(page).click();
		await stepIs(page, 'facet:courant');
		await page.locator('[data-item="emdr"] input').check();
		await forward(page).click();
		await stepIs(page, 'facet:specialite');
		await forward(page).click();
		await stepIs(page, 'review');
		expect(await page.getByTestId('profile-review').textContent()).toContain('CBT, EMDR');
		await forward(page).click();
		await stepIs(page, 'legal');
		await page.getByTestId('legal-accept').locator('input').check();
		// The documents change before the save reaches the service.
		await control('POST', 'practice/publish', { code: 'terms', version: '3.1' });
		await forward(page).click();
		await expect.poll(async () => (await log('previewLegalRequirements')).length).toBe(2);
		await stepIs(page, 'legal');
		expect(await page.getByTestId('legal-accept').locator('input').isChecked()).toBe(false);
		expect(await page.locator('[data-legal-document="terms"] [data-change="updated"]').textContent()).toBe('New version: 3.0 → 3.1');
		await page.getByTestId('legal-accept').locator('input').check();
		await forward(page).click();
		await page.waitForURL(`${origin}/settings`);
		await page.getByText('Practice profile updated.').waitFor();
		const saves = await log('updatePracticeProfile');
		expect(saves.map((s) => s.status)).toEqual([400, 200]);
		expect(saves[0].json.accepted_legal_terms).toBe(true);
		expect(saves[1].json.facet_selections).toEqual([
			{ type: 'courant', slug: 'tcc', custom_text: '' },
			{ type: 'courant', slug: 'emdr', custom_text: '' },
			{ type: 'specialite', slug: 'adultes', custom_text: '' }
		]);
		await context.close();
	}, 90000);

	it('the practice context editor: a country whose territories are required, its documents, then the save', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/settings/practice-context`);
		await ready(page, '/(app)/settings/practice-context');
		const save = page.locator('[data-action="save"]');
		expect(await save.isDisabled()).toBe(true);
		await page.getByRole('button', { name: 'Add a country' }).click();
		await page.locator('[data-combobox="country-2"]').click();
		// France is taken by the first row; the search ignores accents and case.
		expect(await page.locator('[role="option"][data-option="FR"]').count()).toBe(0);
		await page.locator('[data-combobox-search="country-2"]').fill('CANADA');
		await page.locator('[role="option"][data-option="CA"]').click();
		expect(await save.isDisabled()).toBe(true);
		await page.locator('[data-combobox="territories-2"]').click();
		await page.locator('[data-combobox-search="territories-2"]').fill('quebec');
		await page.locator('[role="option"][data-option="CA-QC"]').click();
		await page.keyboard.press('Escape');
		expect(await page.locator('[data-combobox="territories-2"]').textContent()).toContain('Québec');
		await save.click();
		await page.getByTestId('legal-preview').waitFor();
		expect(await page.locator('[data-legal-block="country-CA"] h3').textContent()).toBe('Documents for Canada');
		await page.getByTestId('legal-accept').locator('input').check();
		await page.locator('[data-action="save"]').click();
		await page.waitForURL(`${origin}/settings`);
		await expect.poll(() => page.locator('[data-summary="places"] dd').textContent()).toBe('France, Canada — Québec');
		const [saved] = await log('updatePracticeContext');
		expect(saved.json).toMatchObject({
			practice_language: 'fr',
			practice_jurisdictions: [
				{ country_code: 'FR', subdivision_codes: [] },
				{ country_code: 'CA', subdivision_codes: ['CA-QC'] }
			],
			accepted_legal_terms: true
		});
		await context.close();
	}, 60000);

	it('settings overview and practice profile, in English and in French', async () => {
		for (const locale of ['en', 'fr'] as const) {
			const { context, page, origin } = await open({ locale: locale === 'fr' ? 'fr-FR' : 'en-US' });
			await page.addInitScript((l) => localStorage.setItem('nuvra_locale', l), locale);
			await control('PUT', 'workspace/profile', { language: locale });
			await page.goto(`${origin}/settings`);
			await ready(page, '/(app)/settings');
			await page.locator('[data-summary="professions"]').waitFor();
			expect(await page.title()).toBe(locale === 'en' ? 'Your practice · Settings · Nuvra' : 'Votre pratique · Paramètres · Nuvra');
			expect(await page.locator('[data-summary="professions"] dd').textContent()).toBe(locale === 'en' ? 'Psychologist' : 'Psychologue');
			expect(await page.locator('[data-summary="places"] dd').textContent()).toBe('France');
			expect(await page.locator('[data-section="/settings"]').getAttribute('aria-current')).toBe('page');
			await shoot(page, `settings-overview-${locale}`);
			await page.goto(`${origin}/settings/practice-profile`);
			await stepIs(page, 'professions');
			await page.locator('[data-profession="neuropsychologue"] input').check();
			await stepIs(page, 'professions');
			await shoot(page, `practice-profile-${locale}`);
			await context.close();
		}
	}, 90000);

	it('unsaved practice profile changes ask before leaving, and leave when confirmed', async () => {
		const { context, page, origin } = await open();
		const dialogs: string[] = [];
		let answer = false;
		page.on('dialog', (d) => {
			dialogs.push(d.message());
			void (answer ? d.accept() : d.dismiss());
		});
		await page.goto(`${origin}/settings/practice-profile`);
		await stepIs(page, 'professions');
		// Nothing changed yet: leaving asks nothing.
		await page.locator('[data-section="/settings/appearance"]').click();
		await page.waitForURL(`${origin}/settings/appearance`);
		await page.goBack();
		await stepIs(page, 'professions');
		await page.locator('[data-profession="psychiatre"] input').check();
		await page.locator('[data-section="/settings/appearance"]').click();
		await expect.poll(() => dialogs.length).toBe(1);
		expect(dialogs[0]).toBe('Your changes have not been saved. Do you really want to leave this page?');
		expect(new URL(page.url()).pathname).toBe('/settings/practice-profile');
		answer = true;
		await page.locator('[data-section="/settings/appearance"]').click();
		await page.waitForURL(`${origin}/settings/appearance`);
		await context.close();
	}, 60000);

	it('on a narrow screen the section menu is a drop-down that navigates; legal action marks its entry', async () => {
		await control('POST', 'practice/publish', { code: 'terms', version: '3.1' });
		const { context, page, origin } = await open({ viewport: { width: 700, height: 800 } });
		await page.goto(`${origin}/settings`);
		await ready(page, '/(app)/settings');
		const select = page.locator('[data-slot="section-nav-compact"] select');
		expect(await select.isVisible()).toBe(true);
		expect(await page.locator('[data-slot="section-nav"]').isVisible()).toBe(false);
		expect(await select.locator('option[value="/settings/legal-documents"]').textContent()).toBe('Legal documents · Action required');
		await select.selectOption('/settings/referrals');
		await page.waitForURL(`${origin}/settings/referrals`);
		// The address changes first; the page's state, the menu and the title follow it.
		await expect.poll(() => select.inputValue()).toBe('/settings/referrals');
		await expect.poll(() => page.title()).toBe('Referrals · Settings · Nuvra');
		await context.close();
	}, 60000);

	it('profile setup and referrals in French', async () => {
		await control('POST', 'accounts/users', { ...FRESH, needs_profile_setup: true, language: 'fr' });
		const fresh = await open({ as: FRESH, locale: 'fr-FR' });
		await fresh.page.addInitScript(() => localStorage.setItem('nuvra_locale', 'fr'));
		await fresh.page.goto(`${fresh.origin}/profile-setup`);
		await stepIs(fresh.page, 'identity');
		await fresh.page.locator('#first-name').fill('Ada');
		await fresh.page.locator('#last-name').fill('Lovelace');
		await forward(fresh.page).click();
		await stepIs(fresh.page, 'jurisdiction');
		await fresh.page.locator('[data-combobox="country-1"]').click();
		await fresh.page.locator('[role="option"][data-option="CA"]').click();
		expect(await fresh.page.locator('[data-step="jurisdiction"]').textContent()).toContain('États ou territoires d’exercice');
		await shoot(fresh.page, 'profile-setup-places-fr');
		await fresh.context.close();
		await control('PUT', 'workspace/profile', { language: 'fr' });
		const demo = await open({ locale: 'fr-FR' });
		await demo.page.goto(`${demo.origin}/settings/referrals`);
		await demo.page.getByTestId('referral-list').waitFor();
		expect(await demo.page.getByTestId('referral-balance').textContent()).toBe('50,00\u00a0€');
		await shoot(demo.page, 'referrals-fr');
		await demo.context.close();
	}, 60000);

	it('theme and language change once each and persist across a reload', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/settings/appearance`);
		await ready(page, '/(app)/settings/appearance');
		await page.locator('[data-theme-choice="dark"]').click();
		expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
		expect(await page.locator('[data-theme-choice="dark"]').getAttribute('aria-pressed')).toBe('true');
		await page.locator('[data-language-choice="fr"]').click();
		await expect.poll(() => page.locator('h1').textContent()).toBe('Apparence et langue');
		// The document's title follows at once, not at the next navigation.
		expect(await page.title()).toBe('Apparence et langue · Paramètres · Nuvra');
		// Choosing the active language again sends nothing.
		await page.locator('[data-language-choice="fr"]').click();
		await page.waitForTimeout(300);
		const patches = (await log('patchAccount')).filter((e) => e.json?.language);
		expect(patches.map((e) => e.json)).toEqual([{ language: 'fr' }]);
		await page.reload();
		await ready(page, '/(app)/settings/appearance');
		expect(await page.evaluate(() => [document.documentElement.classList.contains('dark'), document.documentElement.lang])).toEqual([
			true,
			'fr'
		]);
		expect(await page.locator('[data-language-choice="fr"]').getAttribute('aria-pressed')).toBe('true');
		expect(await page.locator('[data-section="/settings/appearance"]').textContent()).toContain('Apparence et langue');
		await context.close();
	}, 60000);

	it('an invitation link is kept, presented once after sign-in, and the sharing link is copied', async () => {
		const { context, page, origin } = await open();
		await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
		await page.goto(`${origin}/r/not-a-code`);
		await page.getByTestId('invitation-invalid').waitFor();
		expect(await page.evaluate(() => sessionStorage.getItem('nuvra_referral_invitation'))).toBeNull();
		await page.goto(`${origin}/r/${INVITATION}`);
		await ready(page, '/r/[code]');
		expect(await page.title()).toBe('A colleague has invited you to Nuvra · Nuvra');
		// The boot page already keeps every page out of search indexes.
		expect(await page.locator('meta[name="robots"]').getAttribute('content')).toContain('noindex');
		expect(await page.locator('#invitation-code').inputValue()).toBe(INVITATION);
		expect(await page.evaluate(() => sessionStorage.getItem('nuvra_referral_invitation'))).toBe(INVITATION);
		await page.goto(`${origin}/dashboard`);
		await page.waitForURL(`${origin}/settings/referrals`);
		await ready(page, '/(app)/settings/referrals');
		await expect.poll(() => page.locator('#referral-received-code').inputValue()).toBe(INVITATION);
		expect(await page.getByTestId('referral-received').textContent()).toContain('You’ve received an invitation');
		await page.getByTestId('referral-list').waitFor();
		await shoot(page, 'referrals-en');
		// Once per invitation in this tab.
		await page.goto(`${origin}/dashboard`);
		await page.waitForSelector('[data-slot="app-header"]');
		expect(new URL(page.url()).pathname).toBe('/dashboard');
		await page.goto(`${origin}/settings/referrals`);
		await page.locator('[data-action="copy-link"]').click();
		await expect.poll(() => page.getByTestId('referral-success').textContent()).toBe('Link copied.');
		const status = (await log('getReferralStatus')).length;
		expect(status).toBeGreaterThan(0);
		expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`${origin}/r/5f0c2a8e-9b1d-4c3e-8a7f-2d6b4e1c9a03`);
		// Pages of five: the second page alone is fetched.
		await page.locator('[data-testid="referral-list"] button', { hasText: 'Next' }).click();
		await expect.poll(() => page.locator('[data-referral]').count()).toBe(2);
		await page.locator('[data-action="dismiss"]').click();
		expect(await page.evaluate(() => sessionStorage.getItem('nuvra_referral_invitation'))).toBeNull();
		await context.close();
	}, 60000);
});
