// @vitest-environment node
// The clinical workspace against the local service: patients list and creation, the sessions
// list and the new-session dialog, the patient record, the dashboard.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, runForRead, settled } from './harness';
import { openAccount, useServiceSite, type OpenOptions } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');

describe.skipIf(!canRun)('clinical workspace', () => {
	const env = useServiceSite();
	const control = (method: string, path: string, body?: unknown) => env.service.control(method, path, body);
	const open = (options: OpenOptions = {}) => openAccount(env, 'browser', { viewport: { width: 1280, height: 800 }, ...options });
	const log = async (endpoint: string) =>
		(await control('GET', `log?endpoint=${endpoint}`)).entries as Array<{ path: string; query: string; status: number; json?: any }>;
	const practice = async () => (await control('GET', 'clinical/practice')) as { patients: any[]; sessions: any[] };
	const ready = (page: Page, id: string) => page.waitForSelector(`[data-page="${id}"]`, { timeout: 15000 });

	async function shoot(page: Page, name: string) {
		mkdirSync(ARTIFACTS, { recursive: true });
		await settled(page);
		await page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) });
	}

	it('patients: the search reaches the address 250 ms after the last key, in one request', async () => {
		const { context, page, origin } = await open();
		await page.clock.install();
		await page.goto(`${origin}/patients`);
		await ready(page, '/(app)/patients');
		expect(await page.locator('[data-patient]').count()).toBe(12);
		await control('DELETE', 'log');
		const search = page.locator('#patient-search');
		// The page's time stands still while the keys go in: on a busy machine the real time
		// between two keys can exceed the delay, which is not what this checks.
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
		// "Du", then "r" 100 ms later: one search, 250 ms after the last key.
		await search.pressSequentially('Du');
		await page.clock.runFor(100);
		await search.pressSequentially('r');
		await page.clock.runFor(249);
		expect(new URL(page.url()).search).toBe('');
		await page.clock.runFor(1);
		await page.waitForURL(/search=Dur/);
		await expect.poll(async () => page.locator('[data-patient]').count()).toBe(1);
		expect((await log('listPatients')).map((e) => new URLSearchParams(e.query).get('search'))).toEqual(['Dur']);
		expect(await page.getByTestId('patients-result-count').textContent()).toContain('1 result');
		await context.close();
	}, 60000);

	it('rows: a click anywhere on a row opens that row, in the list and in the new-session dialog', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients`);
		await ready(page, '/(app)/patients');
		const patients = (await practice()).patients;
		// The first-name cell and the date cell, away from the row's own link.
		for (const [row, cell] of [
			[0, 2],
			[4, 4],
			[11, 3]
		]) {
			const target = page.locator('[data-patient]').nth(row);
			const uuid = await target.getAttribute('data-patient');
			await target.locator('td').nth(cell).click();
			await page.waitForSelector(`[data-page="/(app)/patients/[id]"][data-patient-uuid="${uuid}"]`);
			await page.goBack();
			await ready(page, '/(app)/patients');
			await page.locator('[data-patient]').nth(11).waitFor();
		}
		await page.locator('[data-slot="app-header"] button', { hasText: 'New session' }).click();
		const dialog = page.getByTestId('new-session-dialog');
		await dialog.locator('[data-finder-patient]').nth(5).waitFor();
		const picked = await dialog.locator('[data-finder-patient]').nth(1).getAttribute('data-finder-patient');
		await dialog.locator('[data-finder-patient]').nth(1).locator('td').nth(2).click();
		await page.waitForURL(/\/sessions-v3\/[0-9a-f-]{36}$/, { timeout: 15000 });
		const uuid = page.url().split('/').pop();
		expect((await practice()).sessions.find((s) => s.uuid === uuid)?.patient_uuid).toBe(patients.find((p) => p.uuid === picked)?.uuid);
		await context.close();
	}, 60000);

	it('names: typed or prefilled, at most 150 characters, and the longest keeps the list on screen', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients`);
		await ready(page, '/(app)/patients');
		await page.locator('[data-slot="app-header"] button', { hasText: 'New session' }).click();
		const dialog = page.getByTestId('new-session-dialog');
		// A search holds what the service answers (200); a name made of it what a name holds (150).
		await dialog.getByTestId('finder-search').fill('É'.repeat(400));
		expect(await dialog.getByTestId('finder-search').inputValue()).toBe('É'.repeat(200));
		await dialog.getByTestId('finder-empty').waitFor();
		await dialog.locator('[data-action="create-patient"]').click();
		expect(await dialog.locator('[data-field="firstName"]').inputValue()).toBe('É'.repeat(150));
		await dialog.locator('[data-field="lastName"]').pressSequentially('W'.repeat(160), { delay: 0 });
		expect(await dialog.locator('[data-field="lastName"]').inputValue()).toBe('W'.repeat(150));
		await dialog.locator('[data-action="submit"]').click();
		await page.waitForURL(/\/sessions-v3\/[0-9a-f-]{36}$/, { timeout: 15000 });
		await page.goto(`${origin}/patients?search=${'W'.repeat(20)}`);
		await page.locator('[data-patient]').first().waitFor();
		expect(await page.locator('#patient-search').getAttribute('maxlength')).toBe('200');
		const fit = await page.getByTestId('patients-table').evaluate((el) => {
			const box = el.querySelector('[data-slot="table-container"]')!;
			return {
				overflow: box.scrollWidth - box.clientWidth,
				page: Math.max(0, document.documentElement.scrollWidth - document.documentElement.clientWidth)
			};
		});
		expect(fit).toEqual({ overflow: 0, page: 0 });
		await context.close();
	}, 60000);

	it('patients: history restores the search, Escape clears it, a bad page redirects, a page past the end is empty', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients`);
		await ready(page, '/(app)/patients');
		const search = page.locator('#patient-search');
		await search.fill('Dur');
		await page.waitForURL(/search=Dur/);
		await expect.poll(async () => page.locator('[data-patient]').count()).toBe(1);
		// A link to the list empties the field; back and forward put the address's search in it.
		await page.locator('[data-nav="/patients"]').click();
		await page.waitForURL(`${origin}/patients`);
		await expect.poll(() => search.inputValue()).toBe('');
		await page.goBack();
		await page.waitForURL(/search=Dur/);
		await expect.poll(() => search.inputValue()).toBe('Dur');
		await expect.poll(async () => page.locator('[data-patient]').count()).toBe(1);
		await page.goForward();
		await page.waitForURL(`${origin}/patients`);
		await expect.poll(() => search.inputValue()).toBe('');
		await page.goBack();
		await expect.poll(() => search.inputValue()).toBe('Dur');
		// A record, then back.
		await page.locator('[data-patient] a').first().click();
		await page.waitForURL(/\/patients\/[0-9a-f-]{36}$/);
		await page.goBack();
		await page.waitForURL(/search=Dur/);
		await expect.poll(() => search.inputValue()).toBe('Dur');
		// Escape empties the field and the list at once.
		await search.focus();
		await page.keyboard.press('Escape');
		await page.waitForURL(`${origin}/patients`);
		await expect.poll(async () => page.locator('[data-patient]').count()).toBe(12);
		await search.fill('zzz');
		await page.getByTestId('patients-no-match').waitFor();
		// Page numbers that are not positive integers go to the list without them.
		for (const bad of ['0', 'abc', '2.5']) {
			await page.goto(`${origin}/patients?page=${bad}&search=a`);
			await page.waitForURL(`${origin}/patients?search=a`);
		}
		await page.goto(`${origin}/patients?page=9`);
		await ready(page, '/(app)/patients');
		expect(await page.locator('[data-patient]').count()).toBe(0);
		expect(await page.getByTestId('patients-empty').count()).toBe(0);
		await context.close();
	}, 60000);

	it('patients: Back while a record is still being put in place leaves the list at its address', async () => {
		const { context, page, origin } = await open();
		// The page's view transitions are counted, and one update step (which puts the next page in
		// place) can be held back: a busy machine's late rendering frame, without relying on timing.
		await page.addInitScript(() => {
			const w = window as any;
			const start = document.startViewTransition.bind(document);
			w.__transitions = 0;
			document.startViewTransition = ((update: () => Promise<void>) => {
				w.__transitions++;
				const held = w.__hold;
				w.__hold = undefined;
				return start(async () => {
					if (!held) return update();
					await held.released;
					try {
						await update();
					} finally {
						held.ran = true;
					}
				});
			}) as typeof document.startViewTransition;
		});
		const errors: string[] = [];
		page.on('pageerror', (e) => errors.push(e.message));
		await page.goto(`${origin}/patients?search=Dur`);
		await ready(page, '/(app)/patients');
		const before = await page.evaluate(() => {
			const w = window as any;
			let release!: () => void;
			const released = new Promise<void>((r) => (release = r));
			w.__held = w.__hold = { released, release, ran: false };
			return w.__transitions as number;
		});
		// The record's address is written, its page not yet in place, when Back is pressed.
		await page.locator('[data-patient] a').first().click();
		await page.waitForURL(/\/patients\/[0-9a-f-]{36}$/);
		await page.goBack();
		await page.waitForURL(/search=Dur/);
		// Back's navigation has reached its own transition; only then does the record's update step run.
		await page.waitForFunction((n) => (window as any).__transitions === n + 2, before);
		await page.evaluate(() => (window as any).__held.release());
		await page.waitForFunction(() => (window as any).__held.ran);
		expect(await page.locator('[data-page="/(app)/patients/[id]"]').count()).toBe(0);
		expect(await page.locator('#patient-search').inputValue()).toBe('Dur');
		expect(await page.locator('[data-patient]').count()).toBe(1);
		// The list goes on working: its record opens, and Back brings the list again.
		await page.locator('[data-patient] a').first().click();
		await page.waitForSelector('[data-page="/(app)/patients/[id]"]');
		await page.goBack();
		await ready(page, '/(app)/patients');
		await expect.poll(() => page.locator('#patient-search').inputValue()).toBe('Dur');
		expect(errors).toEqual([]);
		await context.close();
	}, 60000);

	it('patients: created from the list with field errors first, then listed', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients`);
		await ready(page, '/(app)/patients');
		await page.getByTestId('patients-add').click();
		const dialog = page.getByTestId('patient-create-dialog');
		await dialog.waitFor();
		const submit = dialog.locator('[data-action="submit"]');
		await dialog.locator('[data-field="firstName"]').fill('   ');
		await dialog.locator('[data-field="lastName"]').fill('Zola');
		expect(await submit.isDisabled()).toBe(true);
		await dialog.locator('[data-field="firstName"]').fill(' Émile ');
		await dialog.locator('[data-action="toggle-details"]').click();
		await dialog.locator('[data-field="email"]').fill('a@b@c');
		await dialog.locator('[data-field="city"]').fill('   ');
		await dialog.locator('select[data-field="sex"]').selectOption('U');
		// The date of birth is typed in the locale's order; an impossible one is said and not sent.
		const born = dialog.locator('[data-field="dateOfBirth"]');
		await born.pressSequentially('02311985');
		expect(await born.inputValue()).toBe('02/31/1985');
		await dialog.locator('[data-field="city"]').focus();
		await expect.poll(() => dialog.locator('[data-field-error="dateOfBirth"]').textContent()).toBe('Enter a real date, as MM/DD/YYYY.');
		expect(await submit.isDisabled()).toBe(true);
		await born.fill('');
		await born.pressSequentially('03151985');
		expect(await dialog.locator('[data-field-error="dateOfBirth"]').count()).toBe(0);
		// The calendar opens on the typed month; a day picked there replaces the text.
		await dialog.locator('[data-slot="date-input-calendar"]').click();
		const calendar = page.locator('[data-slot="calendar"]');
		expect(await calendar.locator('select').evaluateAll((els) => els.map((e) => (e as HTMLSelectElement).value))).toEqual(['3', '1985']);
		await calendar.locator('[data-bits-day]:not([data-outside-month])', { hasText: /^20$/ }).click();
		await expect.poll(() => born.inputValue()).toBe('03/20/1985');
		await submit.click();
		await expect
			.poll(() => dialog.locator('[data-field-error="email"]').textContent())
			.toBe('Enter a valid email address. The domain needs a dot.');
		const first = (await log('createPatient'))[0].json;
		expect(first).toEqual({ first_name: 'Émile', last_name: 'Zola', email: 'a@b@c', date_of_birth: '1985-03-20' });
		await dialog.locator('[data-field="email"]').fill('emile@example.org');
		await submit.click();
		await page.getByText('Record created successfully.').waitFor();
		await expect.poll(() => dialog.count()).toBe(0);
		await page.locator('#patient-search').fill('zola');
		await expect.poll(async () => page.locator('[data-patient] a').allTextContents()).toEqual(['Zola']);
		await context.close();
	}, 60000);

	it('sessions: day groups, a pager, and the new-session dialog creating a patient and opening the session', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/sessions`);
		await ready(page, '/(app)/sessions');
		expect(await page.locator('[data-day-group]').evaluateAll((els) => els.map((e) => e.getAttribute('data-day-group')))).toEqual([
			'today',
			'yesterday',
			'this_week',
			'older'
		]);
		expect(await page.locator('[data-session]').count()).toBe(25);
		await page.locator('[data-pager="next"]').click();
		await page.waitForURL(/page=2/);
		await page.locator('[data-pager-page="1"]').click();
		await page.waitForURL(`${origin}/sessions`);
		await page.goto(`${origin}/sessions?page=-1`);
		await page.waitForURL(`${origin}/sessions`);
		// The header's button opens the dialog; the search text becomes the first name.
		await page.locator('[data-slot="app-header"] button', { hasText: 'New session' }).click();
		const dialog = page.getByTestId('new-session-dialog');
		await dialog.waitFor();
		await dialog.getByTestId('finder-search').fill('Nobody');
		await dialog.getByTestId('finder-empty').waitFor();
		expect(await dialog.getByTestId('finder-empty').textContent()).toContain('No patient matches “Nobody”');
		await dialog.locator('[data-action="create-patient"]').click();
		expect(await dialog.locator('[data-field="firstName"]').inputValue()).toBe('Nobody');
		await dialog.locator('[data-field="lastName"]').fill('Newcomer');
		await dialog.locator('[data-action="submit"]').click();
		await page.waitForURL(/\/sessions-v3\/[0-9a-f-]{36}$/, { timeout: 15000 });
		const { patients, sessions } = await practice();
		const created = patients.find((p) => p.last_name === 'Newcomer');
		const uuid = page.url().split('/').pop();
		expect(sessions.find((s) => s.uuid === uuid)?.patient_uuid).toBe(created.uuid);
		await context.close();
	}, 60000);

	it('sessions: a session that fails to be created leaves the dialog open, and picking a patient starts one', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/sessions`);
		await ready(page, '/(app)/sessions');
		await page.locator('[data-slot="app-header"] button', { hasText: 'New session' }).click();
		const dialog = page.getByTestId('new-session-dialog');
		await dialog.getByTestId('finder-search').fill('Camille');
		await expect.poll(() => dialog.locator('[data-finder-patient]').count()).toBe(1);
		await control('POST', 'faults', {
			match: { endpoint: 'createSessionV3' },
			times: 1,
			action: { status: 500, json: { code: 'server_error' } }
		});
		await dialog.locator('[data-finder-patient] button').click();
		await expect.poll(() => dialog.locator('[data-finder-patient]').count()).toBe(1);
		expect(page.url()).toBe(`${origin}/sessions`);
		await dialog.locator('[data-finder-patient] button').click();
		await page.waitForURL(/\/sessions-v3\//);
		await context.close();
	}, 60000);

	it('dashboard: the seeded figures, the recent sessions, and the summary failure’s text', async () => {
		const { context, page, origin } = await open();
		await page.goto(`${origin}/dashboard`);
		await ready(page, '/(app)/dashboard');
		expect(await page.getByTestId('dashboard-greeting').textContent()).toBe('Hello Demo');
		expect(await page.title()).toBe('Dashboard · Nuvra');
		const summary = (await log('getDashboardSummary'))[0];
		expect(summary.status).toBe(200);
		const { patients } = await practice();
		expect(await page.locator('[data-figures="history"] dd').first().textContent()).toBe(String(patients.length));
		expect(await page.locator('[data-testid="dashboard-recent"] [data-session]').count()).toBe(5);
		await page.locator('#dashboard-patient-search').fill(' camille ');
		await page.locator('[data-testid="dashboard-quick"] button[type="submit"]').click();
		await page.waitForURL(`${origin}/patients?search=camille`);
		await control('POST', 'faults', {
			match: { endpoint: 'getDashboardSummary' },
			times: 1,
			action: { status: 500, json: { code: 'server_error', message: 'Figures are being recomputed.' } }
		});
		await page.goto(`${origin}/dashboard`);
		await page.locator('[data-error-page="app"][data-status="500"]').waitFor();
		// A request that never gets an answer (the browser retries resets on its own, so the
		// network failure is made here): 503.
		await page.route('**/api/v3/sessions/dashboard-summary/', (route) => route.abort('connectionreset'));
		await page.goto(`${origin}/dashboard`);
		await page.locator('[data-error-page="app"][data-status="503"]').waitFor();
		await page.unroute('**/api/v3/sessions/dashboard-summary/');
		await control('POST', 'faults', {
			match: { endpoint: 'listSessionsV3' },
			times: 1,
			action: { status: 500, json: { code: 'server_error' } }
		});
		await page.goto(`${origin}/dashboard`);
		await page.getByTestId('dashboard-recent-failed').waitFor();
		await page.getByTestId('dashboard-recent-failed').getByRole('button').click();
		await expect.poll(() => page.locator('[data-testid="dashboard-recent"] [data-session]').count()).toBe(5);
		await context.close();
	}, 60000);

	const patientNamed = async (first: string) => (await practice()).patients.find((p) => p.first_name === first);
	const getsOf = async (uuid: string) => (await log('getPatient')).filter((e) => e.path === `/api/patients/${uuid}/`).length;

	it('record: polls every 2 s while updating and every 15 s while waiting for a report, and stops when up to date', async () => {
		const lea = await patientNamed('Léa');
		const record = `/api/patients/${lea.uuid}/`;
		const { context, page, origin } = await open();
		await page.clock.install();
		await page.goto(`${origin}/patients/${lea.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		expect(await page.locator('[data-record-status]').getAttribute('data-record-status')).toBe('updating');
		await control('DELETE', 'log');
		await runForRead(page, 2100, record);
		await expect.poll(() => getsOf(lea.uuid)).toBe(1);
		await runForRead(page, 2100, record);
		await expect.poll(() => getsOf(lea.uuid)).toBe(2);
		await control('PATCH', `clinical/patients/${lea.uuid}`, { fields: { record_update_status: 'waiting_for_report' } });
		await runForRead(page, 2100, record);
		await expect.poll(() => page.locator('[data-record-status]').getAttribute('data-record-status')).toBe('waiting_for_report');
		await page.clock.runFor(10000);
		expect(await getsOf(lea.uuid)).toBe(3);
		await runForRead(page, 5100, record);
		await expect.poll(() => getsOf(lea.uuid)).toBe(4);
		await control('PATCH', `clinical/patients/${lea.uuid}`, { fields: { record_update_status: 'up_to_date' } });
		await runForRead(page, 15100, record);
		await expect.poll(() => page.locator('[data-record-status]').count()).toBe(0);
		await page.clock.runFor(60000);
		expect(await getsOf(lea.uuid)).toBe(5);
		await context.close();
	}, 60000);

	it('record: the strip loads the next page once per threshold, a refresh keeps every session and the selection', async () => {
		const camille = await patientNamed('Camille');
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		const cards = page.locator('[data-strip-session]');
		await expect.poll(() => cards.count()).toBe(10);
		expect(await cards.first().getAttribute('aria-pressed')).toBe('true');
		// A card is named by what it shows (the date, then the title); what pressing it does is
		// its description.
		const shown = (await cards.first().innerText()).replace(/\s+/g, ' ').trim();
		expect(await page.getByRole('button', { name: shown, exact: true }).count()).toBe(1);
		const described = await cards.first().getAttribute('aria-describedby');
		expect(await page.locator(`[id="${described}"]`).textContent()).toMatch(/^Show the report “.+” from .+[0-9]{4}$/);
		await page.locator('[data-testid="report-panel"] [data-report-section]').first().waitFor();
		await control('DELETE', 'log');
		await control('POST', 'faults', { match: { endpoint: 'listSessionsV3' }, times: 1, action: { delayMs: 800 } });
		const scroller = page.getByTestId('strip-scroller');
		for (let i = 0; i < 3; i++)
			await scroller.evaluate((el) => {
				el.scrollLeft = el.scrollWidth;
				el.dispatchEvent(new Event('scroll'));
			});
		await expect.poll(() => cards.count()).toBe(20);
		const pages = (await log('listSessionsV3')).map((e) => new URLSearchParams(e.query).get('page'));
		expect(pages).toEqual(['2']);
		// Select the third card, then a new session arrives and the page is refreshed.
		const third = await cards.nth(2).getAttribute('data-strip-session');
		await cards.nth(2).click();
		await expect.poll(() => page.getByTestId('report-panel').getAttribute('data-session')).toBe(third);
		const heldBefore = await cards.evaluateAll((els) => els.map((e) => e.getAttribute('data-strip-session')));
		const created = await control('POST', 'clinical/sessions', { fields: { patient_uuid: camille.uuid, title: 'Brand new session' } });
		await control('DELETE', 'log');
		await page.getByTestId('record-refresh').click();
		await expect.poll(() => cards.first().getAttribute('data-strip-session')).toBe(created.uuid);
		const heldAfter = await cards.evaluateAll((els) => els.map((e) => e.getAttribute('data-strip-session')));
		expect(heldAfter.length).toBeGreaterThanOrEqual(21);
		expect(heldBefore.every((u) => heldAfter.includes(u))).toBe(true);
		expect(await page.locator(`[data-strip-session="${third}"]`).getAttribute('aria-pressed')).toBe('true');
		expect((await log('listSessionsV3')).map((e) => new URLSearchParams(e.query).get('page')).sort()).toEqual(['1', '2', '3']);
		// The report of the kept selection was refreshed too.
		expect((await log('getSessionV3')).map((e) => e.path)).toContain(`/api/v3/sessions/${third}/`);
		await context.close();
	}, 60000);

	it('record: the selected report is asked for before the page is shown, once; selected again, it is read anew', async () => {
		const camille = await patientNamed('Camille');
		const { context, page, origin } = await open();
		// In the page: when each read of a session's detail left, and when the record page appeared.
		await page.addInitScript(() => {
			const w = window as unknown as { __detailReads: Array<{ path: string; at: number }>; __shownAt: number | null };
			w.__detailReads = [];
			w.__shownAt = null;
			const original = window.fetch.bind(window);
			window.fetch = (input, init) => {
				const path = new URL(input instanceof Request ? input.url : String(input), location.href).pathname;
				if (/^\/api\/v3\/sessions\/[0-9a-f-]{36}\/$/.test(path)) w.__detailReads.push({ path, at: performance.now() });
				return original(input, init);
			};
			new MutationObserver((_, observer) => {
				if (!document.querySelector('[data-page="/(app)/patients/[id]"]')) return;
				w.__shownAt = performance.now();
				observer.disconnect();
			}).observe(document, { subtree: true, childList: true });
		});
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await page.locator('[data-testid="report-panel"] [data-report-section]').first().waitFor();
		const cards = page.locator('[data-strip-session]');
		const [first, second] = [await cards.nth(0).getAttribute('data-strip-session'), await cards.nth(1).getAttribute('data-strip-session')];
		const reads = () =>
			page.evaluate(() => {
				const w = window as unknown as { __detailReads: Array<{ path: string; at: number }>; __shownAt: number };
				return { reads: w.__detailReads, shownAt: w.__shownAt };
			});
		const before = await reads();
		expect(before.reads.map((r) => r.path)).toEqual([`/api/v3/sessions/${first}/`]);
		expect(before.reads[0].at).toBeLessThan(before.shownAt);
		// The load running again for the record on screen (a query change) reads no report: the
		// panel keeps the one it holds.
		await control('DELETE', 'log');
		await page
			.locator('a[data-nav="/patients"]')
			.evaluate((a: HTMLAnchorElement, uuid) => (a.href = `/patients/${uuid}?again=1`), camille.uuid);
		await page.locator('[data-nav="/patients"]').click();
		await page.waitForURL(/again=1/);
		await expect.poll(() => getsOf(camille.uuid)).toBe(1);
		await expect.poll(async () => (await log('listSessionsV3')).length).toBe(1);
		expect((await reads()).reads.length).toBe(1);
		// Another report, then the first again: each selection reads its session then.
		await cards.nth(1).click();
		await expect.poll(() => page.getByTestId('report-panel').getAttribute('data-session')).toBe(second);
		await cards.nth(0).click();
		await expect
			.poll(async () => (await reads()).reads.map((r) => r.path))
			.toEqual([first, second, first].map((uuid) => `/api/v3/sessions/${uuid}/`));
		await page.locator('[data-testid="report-panel"] [data-report-section]').first().waitFor();
		await context.close();
	}, 60000);

	it('record: a late answer for the previous patient is ignored after switching patient', async () => {
		const camille = await patientNamed('Camille');
		const lucas = await patientNamed('Lucas');
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		await control('POST', 'faults', {
			rules: [
				{ match: { path: `/api/patients/${camille.uuid}/` }, times: 1, action: { delayMs: 1500 } },
				{ match: { endpoint: 'listSessionsV3' }, times: 1, action: { delayMs: 1500 } }
			]
		});
		await page.getByTestId('record-refresh').click();
		await page.evaluate((href) => {
			const a = document.createElement('a');
			a.href = href;
			document.body.appendChild(a);
			a.click();
		}, `/patients/${lucas.uuid}`);
		await page.waitForURL(`${origin}/patients/${lucas.uuid}`);
		await expect.poll(() => page.locator('h1').textContent()).toBe('Lucas Martin');
		await page.waitForTimeout(2000);
		expect(await page.locator('h1').textContent()).toBe('Lucas Martin');
		expect(await page.locator('[data-patient-uuid]').getAttribute('data-patient-uuid')).toBe(lucas.uuid);
		const strip = await page.locator('[data-strip-session]').evaluateAll((els) => els.map((e) => e.getAttribute('data-strip-session')));
		const lucasSessions = (await practice()).sessions.filter((s) => s.patient_uuid === lucas.uuid).map((s) => s.uuid);
		expect(strip.every((u) => lucasSessions.includes(u))).toBe(true);
		await context.close();
	}, 60000);

	it('record: an edit that empties fields clears them, delete shows the conflict text, then deletes', async () => {
		const camille = await patientNamed('Camille');
		const lucas = await patientNamed('Lucas');
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		await page.getByTestId('record-edit').click();
		const dialog = page.getByTestId('patient-edit-dialog');
		await dialog.locator('[data-field="email"]').fill('');
		await dialog.locator('[data-field="dateOfBirth"]').fill('');
		await dialog.locator('[data-action="submit"]').click();
		await page.getByText('Information updated.').waitFor();
		const body = (await log('updatePatientInfo'))[0].json;
		expect(body).toMatchObject({ first_name: 'Camille', last_name: 'Durand', email: '', date_of_birth: null, sex: 'F', city: 'Lyon' });
		expect(await page.getByTestId('record-age').textContent()).toBe('—');
		expect(await page.getByTestId('record-identity').locator('a[href^="mailto:"]').count()).toBe(0);
		await page.getByTestId('record-view-context').click();
		await expect.poll(() => page.getByTestId('context-text').textContent()).toContain('night shifts');
		await page.keyboard.press('Escape');
		// Lucas has a report in preparation: the service refuses with a conflict.
		await page.goto(`${origin}/patients/${lucas.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		await page.getByTestId('record-actions').click();
		await page.getByTestId('record-delete').click();
		await page.locator('[data-slot="confirm-dialog"] [data-action="confirm"]').click();
		await page.getByText('Wait for related processing to finish, or stop the active capture, before deleting this patient.').waitFor();
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		await page.getByTestId('record-actions').click();
		await page.getByTestId('record-delete').click();
		await page.locator('[data-slot="confirm-dialog"] [data-action="confirm"]').click();
		await page.waitForURL(`${origin}/patients`);
		await page.getByText('Record deleted.').waitFor();
		await context.close();
	}, 60000);

	it('record: the free-form notes show through the read-only editor; Export opens the export dialog for this patient', async () => {
		const camille = await patientNamed('Camille');
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients/${camille.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		const notes = page.getByTestId('record-notes').locator('.ProseMirror');
		await expect.poll(() => notes.locator('h2').textContent()).toBe('Notes');
		expect(await notes.getAttribute('contenteditable')).toBe('false');
		expect(await page.getByTestId('record-notes').textContent()).not.toContain('##');

		await page.getByTestId('record-actions').click();
		await page.getByTestId('record-export').click();
		const dialog = page.locator('[data-export-dialog]');
		await dialog.getByLabel('Patient record and all sessions').check();
		const download = page.waitForEvent('download');
		await dialog.getByRole('button', { name: 'Export' }).click();
		expect((await download).suggestedFilename()).toBe('nuvra-record-durand-camille.pdf');
		const { exports } = (await control('GET', 'record-exports')) as { exports: { request: Record<string, unknown> }[] };
		expect(exports.at(-1)!.request).toMatchObject({ patient_uuid: camille.uuid, session_scope: 'all' });
		await context.close();
	}, 60000);

	it('record: a consultation started from the record opens its session; an unknown record is the not-found page', async () => {
		const nathan = await patientNamed('Nathan');
		const { context, page, origin } = await open();
		await page.goto(`${origin}/patients/${nathan.uuid}`);
		await ready(page, '/(app)/patients/[id]');
		await page.getByTestId('record-start').click();
		await page.waitForURL(/\/sessions-v3\/[0-9a-f-]{36}$/);
		const uuid = page.url().split('/').pop();
		expect((await practice()).sessions.find((s) => s.uuid === uuid)?.patient_uuid).toBe(nathan.uuid);
		await page.goto(`${origin}/patients/00000000-0000-0000-0000-000000000000`);
		await page.locator('[data-error-page="app"][data-status="404"]').waitFor();
		await context.close();
	}, 60000);

	it('screenshots of the dashboard, the patients list, the sessions list and a patient record in English and French', async () => {
		for (const locale of ['en', 'fr']) {
			const { context, page, origin, setLanguage } = await openAccount(env, 'desktop', { viewport: { width: 1280, height: 800 }, locale });
			await setLanguage(locale);
			await page.goto(`${origin}/dashboard`);
			await ready(page, '/(app)/dashboard');
			await shoot(page, `workspace-dashboard-${locale}`);
			await page.goto(`${origin}/patients`);
			await ready(page, '/(app)/patients');
			await shoot(page, `workspace-patients-${locale}`);
			await page.goto(`${origin}/sessions`);
			await ready(page, '/(app)/sessions');
			await shoot(page, `workspace-sessions-${locale}`);
			const camille = (await practice()).patients.find((p) => p.first_name === 'Camille');
			await page.goto(`${origin}/patients/${camille.uuid}`);
			await ready(page, '/(app)/patients/[id]');
			await page.waitForSelector('[data-testid="report-panel"] [data-report-section]', { timeout: 15000 }).catch(() => {});
			await shoot(page, `workspace-record-${locale}`);
			await page.getByTestId('sessions-strip').scrollIntoViewIfNeeded();
			await shoot(page, `workspace-record-sessions-${locale}`);
			await context.close();
		}
	}, 90000);
});
