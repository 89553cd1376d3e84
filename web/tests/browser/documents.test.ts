// @vitest-environment node
// The notes editor with autosave and the record export dialog, on the session documents
// page, against the local service: what reaches the service and when, what the user sees.
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, settled } from './harness';
import { openAccount, useServiceSite, type Mode, type OpenOptions } from './service';

const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const session = (n: number) => `5e551000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const SESSION = session(1);
const EMPTY_SESSION = session(2);

interface LogEntry {
	endpoint: string;
	method: string;
	path: string;
	json?: any;
	status?: number;
	seq?: number;
}

// Each journey signs in and loads the editor first; on a busy two-core machine that alone
// can take several seconds.
describe.skipIf(!canRun)('session documents: notes editor and record export in Chromium', { timeout: 60_000 }, () => {
	const env = useServiceSite();
	const log = async (endpoint?: string): Promise<LogEntry[]> =>
		(await env.service.control('GET', `log${endpoint ? `?endpoint=${endpoint}` : ''}`)).entries;
	const fault = (rule: unknown) => env.service.control('POST', 'faults', rule);
	const script = (value: unknown) => env.service.control('PUT', 'record-exports/script', value);
	const exportsKept = async () =>
		(await env.service.control('GET', 'record-exports')).exports as Array<{
			uuid: string;
			bytesBase64: string;
			request: any;
			filename: string;
		}>;

	// With `clock`, the page's timers run only as far as the test moves them (page.clock).
	async function openDocuments(mode: Mode, uuid = SESSION, options: OpenOptions = {}, { clock = false } = {}) {
		const opened = await openAccount(env, mode, options);
		opened.page.setDefaultTimeout(8000);
		if (clock) await opened.page.clock.install();
		await opened.page.goto(`${opened.origin}/sessions-v3/${uuid}/documents`);
		await opened.page.waitForSelector('[data-autosave-editor] .ProseMirror', { timeout: 15000 });
		if (clock) await opened.page.clock.pauseAt(Date.now() + 60_000);
		return opened;
	}
	const notes = (page: Page) => page.locator('[data-autosave-editor]').first();
	const notesText = (page: Page) => notes(page).locator('.ProseMirror');
	const status = (page: Page) => notes(page).locator('[data-autosave-status]');
	async function typeAtEnd(page: Page, text: string, delay = 0) {
		await notesText(page).click();
		await page.keyboard.press('Control+End');
		await page.keyboard.type(text, { delay });
	}

	describe('notes editor', () => {
		it('typing saves once, 500 ms after the last keystroke; "Saved" then goes after 2 s', async () => {
			// The page's time moves only when the test says so: the debounce is measured in it,
			// whatever the machine's load does to the keystrokes.
			const { context, page } = await openDocuments('browser', EMPTY_SESSION, {}, { clock: true });
			await env.service.control('DELETE', 'log');
			await typeAtEnd(page, 'Calm');
			await page.clock.runFor(400);
			await page.keyboard.type(' week');
			// 900 ms after the first keystroke, 499 after the last: nothing sent yet.
			await page.clock.runFor(499);
			expect(await status(page).getAttribute('data-autosave-status')).toBe('pending');
			expect(await log('updateSessionV3Notes')).toHaveLength(0);
			await page.clock.runFor(1);
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('saved');
			const saves = await log('updateSessionV3Notes');
			expect(saves).toHaveLength(1);
			expect(saves[0].json).toEqual({ content: 'Calm week' });
			expect(await status(page).textContent()).toContain('Saved');
			await page.clock.runFor(2000);
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('idle');
			expect(await log('updateSessionV3Notes')).toHaveLength(1);
			await context.close();
		});

		it('text saved by the service in another form is not saved again until the user edits; undoing an edit cancels its save', async () => {
			await env.service.control('PUT', `documents/sessions/${EMPTY_SESSION}`, { notes: '* one\n* two\n\n__bold__' });
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			await env.service.control('DELETE', 'log');
			await page.waitForTimeout(900);
			expect(await log('updateSessionV3Notes')).toHaveLength(0);
			await typeAtEnd(page, 'x');
			await page.keyboard.press('Backspace');
			await page.waitForTimeout(900);
			expect(await log('updateSessionV3Notes')).toHaveLength(0);
			expect(await status(page).getAttribute('data-autosave-status')).toBe('idle');
			await context.close();
		});

		it('typing during a save gives exactly one follow-up save with the newest text', async () => {
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			await env.service.control('DELETE', 'log');
			await fault({ match: { endpoint: 'updateSessionV3Notes' }, times: 1, action: { delayMs: 1500 } });
			await typeAtEnd(page, 'first');
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('saving');
			await page.keyboard.type(' second');
			await expect.poll(async () => (await log('updateSessionV3Notes')).filter((e) => e.status === 200).length, { timeout: 6000 }).toBe(2);
			await page.waitForTimeout(800);
			const saves = await log('updateSessionV3Notes');
			expect(saves.map((e) => e.json.content)).toEqual(['first', 'first second']);
			await context.close();
		});

		it('a failed save shows "Not saved", one toast and Retry; Retry saves', async () => {
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			await fault({ match: { endpoint: 'updateSessionV3Notes' }, times: 1, action: { status: 500, json: { code: 'server_error' } } });
			await typeAtEnd(page, 'offline note');
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('error');
			expect(await status(page).textContent()).toContain('Not saved');
			await expect.poll(() => page.getByText('Failed to save. Please try again.').count()).toBe(1);
			await status(page).getByRole('button', { name: 'Retry' }).click();
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('saved');
			const saves = await log('updateSessionV3Notes');
			expect(saves.map((e) => [e.status, e.json.content])).toEqual([
				[500, 'offline note'],
				[200, 'offline note']
			]);
			await context.close();
		});

		it('leaving with a pending save asks first; keeping editing stays, leaving still saves in the background', async () => {
			// The page's time stands still: the save stays pending until the test moves it.
			const { context, page } = await openDocuments('browser', EMPTY_SESSION, {}, { clock: true });
			await env.service.control('DELETE', 'log');
			const answers = [false, true];
			const asked: string[] = [];
			page.on('dialog', (dialog) => {
				asked.push(dialog.message());
				void (answers.shift() ? dialog.accept() : dialog.dismiss());
			});
			await typeAtEnd(page, 'before leaving');
			await page.clock.runFor(100);
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('pending');
			await page.locator('[data-nav="/patients"]').click();
			// A frame for the link's own handling, well within the debounce.
			await page.clock.runFor(50);
			await expect.poll(() => asked.length).toBe(1);
			expect(asked).toEqual(['Some changes are not saved yet. Do you really want to leave this page?']);
			expect(page.url()).toContain('/documents');
			// Typed again before the debounce, so a change is still pending when leaving.
			await page.clock.runFor(300);
			await typeAtEnd(page, ' and after');
			await page.locator('[data-nav="/patients"]').click();
			await page.clock.runFor(50);
			await page.waitForURL(/\/patients$/);
			expect(asked).toHaveLength(2);
			await expect.poll(async () => (await log('updateSessionV3Notes')).map((e) => e.json.content).at(-1)).toBe('before leaving and after');
			const detail = await env.service.control('GET', `documents/sessions/${EMPTY_SESSION}`);
			expect(detail.notes.content).toBe('before leaving and after');
			await context.close();
		});

		it('desktop window close with unsaved notes: saved first and closed; when saving fails it asks, and "Keep editing" keeps the window', async () => {
			let answer = 'Keep editing';
			const { context, page, calls } = await openDocuments('desktop', EMPTY_SESSION, {
				answer: (cmd) => (cmd === 'plugin:dialog|message' ? answer : undefined)
			});
			const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
			const requestClose = () =>
				page.evaluate(() =>
					(window as unknown as { __fakeHostEmit: (e: string, p: unknown) => number }).__fakeHostEmit('window:close-requested', null)
				);
			await fault({ match: { endpoint: 'updateSessionV3Notes' }, action: { status: 503, json: { code: 'unavailable' } } });
			await typeAtEnd(page, 'unsaved words');
			await expect.poll(() => status(page).getAttribute('data-autosave-status')).toBe('error');
			expect(await requestClose()).toBeGreaterThan(0);
			await expect.poll(() => count('plugin:dialog|message')).toBe(1);
			const question = calls.find((c) => c.cmd === 'plugin:dialog|message')!.args as { title: string; message: string; buttons: unknown };
			expect(question).toMatchObject({
				title: 'Unsaved changes',
				message: 'Some changes are not saved yet. Do you really want to leave this page?',
				buttons: { OkCancelCustom: ['Leave page', 'Keep editing'] }
			});
			await page.waitForTimeout(300);
			expect(count('plugin:window|destroy')).toBe(0);
			// The service is back: the close saves the notes, then the window goes, without a question.
			await env.service.control('DELETE', 'faults');
			await requestClose();
			await expect.poll(() => count('plugin:window|destroy')).toBe(1);
			expect(count('plugin:dialog|message')).toBe(1);
			expect((await env.service.control('GET', `documents/sessions/${EMPTY_SESSION}`)).notes.content).toBe('unsaved words');
			await context.close();
		});

		it('links: an unsafe address is refused with the toast; a safe one gets rel and target; the cursor alone removes a link', async () => {
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			await typeAtEnd(page, 'see the guide');
			await page.keyboard.down('Shift');
			for (let i = 0; i < 'guide'.length; i++) await page.keyboard.press('ArrowLeft');
			await page.keyboard.up('Shift');
			const toolbar = page.getByRole('toolbar', { name: 'Text formatting toolbar' });
			await toolbar.getByRole('button', { name: 'Link' }).click();
			const dialog = page.getByRole('dialog', { name: 'Insert a link' });
			await dialog.waitFor();
			expect(await dialog.getByRole('button', { name: 'Insert' }).isDisabled()).toBe(true);
			await dialog.getByLabel('URL').fill('  JavaScript:alert(1)');
			await dialog.getByLabel('URL').press('Enter');
			await page.getByText('Invalid URL or unsafe protocol. The link was not created.').waitFor();
			expect(await notesText(page).locator('a').count()).toBe(0);
			await toolbar.getByRole('button', { name: 'Link' }).click();
			await dialog.getByLabel('URL').fill('https://example.com/guide');
			await dialog.getByRole('button', { name: 'Insert' }).click();
			const link = notesText(page).locator('a');
			await link.waitFor();
			expect(await link.getAttribute('href')).toBe('https://example.com/guide');
			expect(await link.getAttribute('rel')).toBe('noopener noreferrer nofollow');
			expect(await link.getAttribute('target')).toBe('_blank');
			expect(await toolbar.getByRole('button', { name: 'Link' }).getAttribute('aria-pressed')).toBe('true');
			await expect
				.poll(async () => (await log('updateSessionV3Notes')).map((e) => e.json.content).at(-1))
				.toBe('see the [guide](https://example.com/guide)');
			await link.click();
			await toolbar.getByRole('button', { name: 'Link' }).click();
			expect(await notesText(page).locator('a').count()).toBe(0);
			await expect.poll(async () => (await log('updateSessionV3Notes')).map((e) => e.json.content).at(-1)).toBe('see the guide');
			await context.close();
		});

		it('an unsafe link in saved text is dropped, not only hidden, so it is never saved back', async () => {
			await env.service.control('PUT', `documents/sessions/${EMPTY_SESSION}`, {
				notes: 'a [click](javascript:alert(1)) b [file](FILE:///etc/passwd) c [ok](https://example.com)'
			});
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			expect(
				await notesText(page)
					.locator('a')
					.evaluateAll((as) => as.map((a) => a.getAttribute('href')))
			).toEqual(['https://example.com']);
			await notesText(page)
				.locator('p')
				.first()
				.click({ position: { x: 1, y: 8 } });
			await page.keyboard.type('Z ');
			await expect
				.poll(async () => (await log('updateSessionV3Notes')).at(-1)?.json.content)
				.toBe('Z a click b file c [ok](https://example.com)');
			await context.close();
		});

		it('the toolbar formats and shows what is active; the dictation slot is placed above the text', async () => {
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			expect(await page.locator(`[data-dictation-editor] [data-dictation-slot="${EMPTY_SESSION}"]`).count()).toBe(1);
			expect(await page.getByRole('toolbar').count()).toBe(0);
			await notesText(page).click();
			const toolbar = page.getByRole('toolbar', { name: 'Text formatting toolbar' });
			expect(await toolbar.getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))).toEqual([
				'Bold',
				'Italic',
				'Section heading',
				'Bullet list',
				'Numbered list',
				'Link'
			]);
			await toolbar.getByRole('button', { name: 'Section heading' }).click();
			await page.keyboard.type('Plan');
			expect(await toolbar.getByRole('button', { name: 'Section heading' }).getAttribute('aria-pressed')).toBe('true');
			await page.keyboard.press('Enter');
			await toolbar.getByRole('button', { name: 'Bullet list' }).click();
			await toolbar.getByRole('button', { name: 'Bold' }).click();
			await page.keyboard.type('sleep');
			await page.keyboard.press('Enter');
			await page.keyboard.type('nested');
			await page.keyboard.press('Tab');
			await page.waitForTimeout(900);
			// The toolkit ends a document whose last block is a nested list with a blank line.
			expect((await log('updateSessionV3Notes')).at(-1)?.json.content.trimEnd()).toBe('## Plan\n\n- **sleep**\n  - **nested**');
			await context.close();
		});
	});

	describe('export', () => {
		async function openExport(page: Page, which: 'session' | 'patient' = 'session') {
			await page.getByRole('button', { name: which === 'session' ? 'Export this session' : 'Export the patient record' }).click();
			const dialog = page.getByRole('dialog', { name: 'Export record' });
			await dialog.waitFor();
			return dialog;
		}

		it('flushes unsaved notes first (the save comes before the request); a failing save sends no request', async () => {
			const { context, page } = await openDocuments('browser', EMPTY_SESSION);
			await env.service.control('DELETE', 'log');
			await typeAtEnd(page, 'last words');
			const dialog = await openExport(page);
			const download = page.waitForEvent('download');
			await dialog.getByRole('button', { name: 'Export' }).click();
			await download;
			const order = (await log()).filter((e) => ['updateSessionV3Notes', 'createRecordExport'].includes(e.endpoint)).map((e) => e.endpoint);
			expect(order).toEqual(['updateSessionV3Notes', 'createRecordExport']);
			await dialog.locator('[data-export-close]').click();

			await fault({ match: { endpoint: 'updateSessionV3Notes' }, action: { status: 500, json: { code: 'server_error' } } });
			await env.service.control('DELETE', 'log');
			await typeAtEnd(page, ' more');
			await openExport(page);
			await dialog.getByRole('button', { name: 'Export' }).click();
			await dialog.getByText('Your latest changes could not be saved. Please try again before exporting.').waitFor();
			expect((await log()).filter((e) => e.endpoint === 'createRecordExport')).toHaveLength(0);
			await context.close();
		});

		for (const format of ['pdf', 'docx'] as const) {
			it(`a browser download (${format}) is byte-equal to the service's document`, async () => {
				const { context, page } = await openDocuments('browser');
				const dialog = await openExport(page);
				if (format === 'docx') await dialog.getByLabel('Format').selectOption('docx');
				expect(await dialog.textContent()).toContain(
					format === 'pdf' ? 'Document ready to share or print' : 'Document you can edit in a word processor'
				);
				const download = page.waitForEvent('download');
				await dialog.getByRole('button', { name: 'Export' }).click();
				await dialog.locator('[data-export-preparing]').waitFor();
				const file = await download;
				expect(file.suggestedFilename()).toBe(`nuvra-session-2026-11-30.${format}`);
				const [kept] = await exportsKept();
				expect(readFileSync((await file.path())!).equals(Buffer.from(kept.bytesBase64, 'base64'))).toBe(true);
				expect(kept.request).toMatchObject({
					file_format: format,
					session_uuid: SESSION,
					session_scope: 'none',
					session_uuids: [],
					language: 'en'
				});
				expect(typeof kept.request.timezone_name).toBe('string');
				await dialog.getByText('Your document is ready. You can download it for one hour after it was created.').waitFor();
				await context.close();
			});
		}

		it('polls at once and every 2 s; after 5 minutes the time-out and "Check status", which polls again', async () => {
			await script({ outcome: 'stuck' });
			const opened = await openAccount(env, 'browser');
			const { context, page } = opened;
			await page.clock.install();
			await page.goto(`${opened.origin}/sessions-v3/${SESSION}/documents`);
			await page.waitForSelector('[data-autosave-editor] .ProseMirror', { timeout: 15000 });
			// From here the page's time moves only when the test says so.
			await page.clock.pauseAt(Date.now() + 60_000);
			await env.service.control('DELETE', 'log');
			const polls = async () => (await log('getRecordExport')).length;
			const dialog = await openExport(page);
			// The dialog counts the answers it has taken in: once it shows n, the next poll is armed.
			const answered = (n: number) =>
				expect.poll(() => dialog.getAttribute('data-export-status-answers'), { timeout: 30000 }).toBe(String(n));
			await dialog.getByRole('button', { name: 'Export' }).click();
			await answered(1);
			expect(await polls()).toBe(1);
			await page.clock.runFor(1900);
			expect(await polls()).toBe(1);
			await page.clock.runFor(100);
			await answered(2);
			expect(await polls()).toBe(2);
			// On to five minutes: one poll per 2 s.
			for (let n = 3; n <= 151; n++) {
				await page.clock.runFor(2000);
				await answered(n);
			}
			expect(await polls()).toBe(151);
			await dialog.getByText('Preparation is taking longer than expected. You can check its status again.').waitFor();
			await page.clock.runFor(20000);
			expect(await polls()).toBe(151);
			await dialog.getByRole('button', { name: 'Check status' }).click();
			await answered(152);
			expect(await polls()).toBe(152);
			expect(await dialog.locator('[data-export-error]').count()).toBe(0);
			await context.close();
		}, 300000);

		it('a failed status check keeps preparing with "Check status"; a vanished job fails; failures have their texts', async () => {
			const { context, page } = await openDocuments('browser');
			await script({ outcome: 'stuck' });
			// A connection that breaks in the answer (a reset before it the browser retries by itself).
			await fault({
				match: { endpoint: 'getRecordExport' },
				times: 1,
				action: { status: 200, json: { uuid: 'x', status: 'processing' }, truncateAfterBytes: 5 }
			});
			const dialog = await openExport(page);
			await dialog.getByRole('button', { name: 'Export' }).click();
			await dialog.getByText('Unable to check the export status. Please try again.').waitFor();
			expect(await dialog.getAttribute('data-export-dialog')).toBe('preparing');
			await env.service.control('DELETE', 'faults');
			await fault({
				match: { endpoint: 'getRecordExport' },
				times: 1,
				action: { status: 404, json: { code: 'not_found', message: 'No such export.' } }
			});
			await dialog.getByRole('button', { name: 'Check status' }).click();
			await expect.poll(() => dialog.getAttribute('data-export-dialog')).toBe('failed');
			await dialog.getByText('Unable to check the export status. Please try again.').waitFor();
			for (const [outcome, text] of [
				['document_too_large', 'This dossier is too large to export at once. Please select fewer sessions.'],
				['failed', 'The document could not be prepared. Please try again.']
			]) {
				await script({ outcome, readyAfterPolls: 1 });
				await dialog.getByRole('button', { name: 'Retry' }).click();
				await dialog.getByRole('button', { name: 'Export' }).click();
				await dialog.getByText(text).waitFor();
				expect(await dialog.getAttribute('data-export-dialog')).toBe('failed');
			}
			await fault({
				match: { endpoint: 'createRecordExport' },
				times: 1,
				action: { status: 400, json: { code: 'validation_error', message: 'Exports are paused.' } }
			});
			await dialog.getByRole('button', { name: 'Retry' }).click();
			await dialog.getByRole('button', { name: 'Export' }).click();
			await dialog.getByText('Exports are paused.').waitFor();
			await context.close();
		});

		it('download metadata that is not ours fails with the download text and saves nothing', async () => {
			const cases = [
				{ filename: 'nuvra-Session.pdf' },
				{ filename: 'nuvra-session.v2.pdf' },
				{ filename: `nuvra-${'a'.repeat(91)}.pdf` },
				{ filename: 'nuvra-session.docx' },
				{ contentDisposition: 'attachment; filename="nuvra-session.pdf"; filename*=UTF-8\'\'nuvra-session.pdf' }
			];
			const { context, page } = await openDocuments('browser');
			let downloads = 0;
			page.on('download', () => downloads++);
			const dialog = await openExport(page);
			for (const odd of cases) {
				await script({ readyAfterPolls: 1, ...odd });
				await dialog.getByRole('button', { name: 'Export' }).click();
				await dialog
					.getByText('Unable to download the document. Please try again, or close and reopen the export if the file has expired.')
					.waitFor();
				expect(await dialog.getAttribute('data-export-dialog')).toBe('ready');
				// Closing and opening again shows the options.
				await dialog.locator('[data-export-close]').click();
				await openExport(page);
			}
			expect(downloads).toBe(0);
			await context.close();
		});

		it('desktop: the bytes go to save_export_document as a raw body with X-Export-Filename; a cancelled panel stays ready, a saved file is said', async () => {
			const answers: boolean[] = [false, true];
			const { context, page, calls } = await openDocuments('desktop', SESSION, {
				answer: (cmd) => (cmd === 'save_export_document' ? (answers.shift() ?? true) : undefined)
			});
			const saves = () => calls.filter((c) => c.cmd === 'save_export_document');
			const dialog = await openExport(page);
			await dialog.getByRole('button', { name: 'Export' }).click();
			await expect.poll(() => saves().length, { timeout: 8000 }).toBe(1);
			await dialog.getByText('Your document is ready. You can download it for one hour after it was created.').waitFor();
			expect(await dialog.locator('[data-export-error]').count()).toBe(0);
			await dialog.getByRole('button', { name: 'Download' }).click();
			await expect.poll(() => saves().length).toBe(2);
			const [kept] = await exportsKept();
			for (const call of saves()) {
				expect((call.args as { rawBase64: string }).rawBase64).toBe(kept.bytesBase64);
				expect(call.options).toEqual({
					headers: { 'X-Export-Filename': 'nuvra-session-2026-11-30.pdf', 'X-Export-Panel-Title': 'Save%20the%20export' }
				});
			}
			expect(await dialog.getAttribute('data-export-dialog')).toBe('ready');
			await dialog.getByText('Your document has been saved in the folder you chose in the save window.').waitFor();
			expect(await dialog.getByRole('button', { name: 'Download' }).count()).toBe(0);
			expect(await dialog.locator('[data-export-ready]').count()).toBe(0);
			await context.close();
		});

		// A folder that refuses the file says so and offers another place; any other failure keeps
		// the download text.
		for (const { error, text, button } of [
			{
				error: 'Could not save document',
				text: 'The document could not be written there: the folder is full or cannot be written. Choose another place to save it.',
				button: 'Choose another place'
			},
			{
				error: 'Invalid destination',
				text: 'The document could not be written there: the folder is full or cannot be written. Choose another place to save it.',
				button: 'Choose another place'
			},
			{
				error: 'Missing document filename',
				text: 'Unable to download the document. Please try again, or close and reopen the export if the file has expired.',
				button: null
			}
		]) {
			it(`desktop: a native save error "${error}" tells its cause`, async () => {
				const { context, page } = await openDocuments('desktop', SESSION, {
					answer: (cmd) => {
						if (cmd === 'save_export_document') throw error;
						return undefined;
					}
				});
				const dialog = await openExport(page);
				await dialog.getByRole('button', { name: 'Export' }).click();
				await dialog.getByText(text).waitFor();
				if (button) await dialog.getByRole('button', { name: button }).waitFor();
				await context.close();
			});
		}

		it('a patient export: scope "selected" needs a ticked session; the selection survives paging', async () => {
			const { context, page } = await openDocuments('browser');
			const dialog = await openExport(page, 'patient');
			await dialog.getByLabel('Patient record and selected sessions').check();
			await dialog.getByText('Session 13').waitFor();
			expect(await dialog.getByRole('button', { name: 'Export' }).isDisabled()).toBe(true);
			expect(await dialog.getByRole('button', { name: 'Previous' }).isDisabled()).toBe(true);
			await dialog.getByRole('button', { name: 'Next' }).click();
			await dialog.getByText('Page 2').waitFor();
			await dialog.getByLabel('Session 2').check();
			expect(await dialog.getByRole('button', { name: 'Next' }).isDisabled()).toBe(true);
			await dialog.getByRole('button', { name: 'Previous' }).click();
			await dialog.getByText('Page 1').waitFor();
			await dialog.getByLabel('Session 12').check();
			await dialog.getByText('Selected sessions: 2').waitFor();
			await dialog.getByRole('button', { name: 'Next' }).click();
			expect(await dialog.getByLabel('Session 2').isChecked()).toBe(true);
			const download = page.waitForEvent('download');
			await dialog.getByRole('button', { name: 'Export' }).click();
			const file = await download;
			expect(file.suggestedFilename()).toBe('nuvra-record-lemaire-margot.pdf');
			const [kept] = await exportsKept();
			expect(kept.request).toMatchObject({ patient_uuid: PATIENT, session_scope: 'selected', session_uuids: [session(12), session(2)] });
			expect(kept.request.session_uuid).toBeUndefined();
			const pages = (await log('listSessionsV3')).map((e) => new URLSearchParams(e.path.split('?')[1] ?? '').get('page'));
			expect(pages.length).toBeGreaterThanOrEqual(3);
			await context.close();
		});

		it('a dialog closed while preparing does not download on its own; opening it again shows the options', async () => {
			const { context, page } = await openDocuments('browser');
			let downloads = 0;
			page.on('download', () => downloads++);
			await script({ readyAfterPolls: 2 });
			const dialog = await openExport(page);
			await dialog.getByRole('button', { name: 'Export' }).click();
			await dialog.locator('[data-export-preparing]').waitFor();
			await dialog.locator('[data-export-close]').click();
			// The second poll comes 2 s after the first by the page's clock, later on a loaded machine.
			await expect.poll(async () => (await log('getRecordExport')).length, { timeout: 20_000 }).toBe(2);
			await page.waitForTimeout(300);
			expect(downloads).toBe(0);
			await openExport(page);
			expect(await dialog.getAttribute('data-export-dialog')).toBe('options');
			await context.close();
		});
	});

	it('screenshots in English and French at 1280 × 800: the notes editor, the export options, a patient export, ready', async () => {
		mkdirSync(ARTIFACTS, { recursive: true });
		for (const language of ['en', 'fr'] as const) {
			await env.service.control('POST', 'reset');
			const opened = await openAccount(env, 'desktop', {
				locale: language === 'fr' ? 'fr-FR' : 'en-US',
				answer: (cmd) => (cmd === 'save_export_document' || cmd.startsWith('plugin:dialog|') ? true : undefined)
			});
			await opened.setLanguage(language);
			const { context, page } = opened;
			await page.goto(`${opened.origin}/sessions-v3/${SESSION}/documents`);
			await page.waitForSelector('[data-autosave-editor] .ProseMirror', { timeout: 15000 });
			await page.evaluate(() => document.fonts.ready);
			await notesText(page).click();
			await page.keyboard.press('Control+End');
			await page.keyboard.type(language === 'fr' ? ' Note.' : ' Note.');
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-editor-${language}.png`) });
			await page.keyboard.down('Shift');
			for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
			await page.keyboard.up('Shift');
			await page
				.getByRole('toolbar')
				.getByRole('button', { name: language === 'fr' ? 'Lien' : 'Link' })
				.click();
			await page.getByRole('dialog').getByLabel('URL').fill('javascript:alert(1)');
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-link-dialog-${language}.png`) });
			await page.getByRole('dialog').getByLabel('URL').press('Enter');
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-link-refused-${language}.png`) });
			const labels =
				language === 'fr'
					? ['Exporter le dossier du patient', 'Dossier du patient et séances sélectionnées', 'Exporter']
					: ['Export the patient record', 'Patient record and selected sessions', 'Export'];
			await page.getByRole('button', { name: labels[0] }).click();
			const dialog = page.getByRole('dialog');
			await dialog.waitFor();
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-export-options-${language}.png`) });
			await dialog.getByLabel(labels[1]).check();
			await dialog.locator('[data-export-session-list] input[type=checkbox]').first().check();
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-export-selected-${language}.png`) });
			await dialog.getByRole('button', { name: labels[2], exact: true }).click();
			await dialog.locator('[data-export-saved]').waitFor({ timeout: 8000 });
			await settled(page);
			await page.screenshot({ path: resolve(ARTIFACTS, `documents-export-saved-${language}.png`) });
			await context.close();
		}
	}, 60000);
});
