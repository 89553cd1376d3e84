import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApiClient } from '$lib/api/client';
import { setLocaleSource } from '$lib/i18n';
import {
	ExportRequestError,
	ExportUnavailableError,
	downloadRecordExport,
	exportDownloadFilename,
	fetchRecordExport,
	requestRecordExport,
	saveExportedDocument,
	type RecordExportRequest
} from '$lib/export/record-exports';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

const PDF = 'application/pdf';
const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const disposition = (name: string) => `attachment; filename="${name}"`;

describe('exportDownloadFilename', () => {
	it.each([
		[disposition('nuvra-session-2026-11-30.pdf'), PDF, 'nuvra-session-2026-11-30.pdf'],
		[disposition('nuvra-record_martin.docx'), DOCX, 'nuvra-record_martin.docx'],
		['ATTACHMENT;filename="nuvra-a.pdf"', PDF, 'nuvra-a.pdf'],
		['attachment;   filename="nuvra-a.pdf"', PDF, 'nuvra-a.pdf'],
		[disposition(`nuvra-${'a'.repeat(90)}.pdf`), PDF, `nuvra-${'a'.repeat(90)}.pdf`]
	])('%s (%s) → %s', (header, type, name) => {
		expect(exportDownloadFilename(header, type)).toBe(name);
	});

	it.each([
		['upper case', disposition('nuvra-Session.pdf'), PDF],
		['a dot before the extension', disposition('nuvra-session.v2.pdf'), PDF],
		['101 characters', disposition(`nuvra-${'a'.repeat(91)}.pdf`), PDF],
		['extension other than the type', disposition('nuvra-session.docx'), PDF],
		['type with parameters', disposition('nuvra-session.pdf'), 'application/pdf; charset=binary'],
		['unknown type', disposition('nuvra-session.pdf'), 'application/octet-stream'],
		['no type', disposition('nuvra-session.pdf'), null],
		['no prefix', disposition('session.pdf'), PDF],
		['inline', 'inline; filename="nuvra-a.pdf"', PDF],
		['something after the name', `${disposition('nuvra-a.pdf')}; filename*=UTF-8''nuvra-a.pdf`, PDF],
		['a path', disposition('../nuvra-a.pdf'), PDF],
		['no header', null, PDF]
	])('refuses %s', (_name, header, type) => {
		expect(() => exportDownloadFilename(header, type)).toThrow('Invalid export download metadata');
	});
});

// A client over a scripted fetch: each request is answered by `reply`.
function clientAnswering(reply: (request: Request) => Response) {
	const seen: Request[] = [];
	const client = createApiClient({ baseUrl: 'https://service.test', fetch: async (request) => (seen.push(request), reply(request)) });
	return { client, seen };
}
const json = (status: number, value: unknown) =>
	new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });

describe('service calls', () => {
	beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
	afterEach(() => vi.restoreAllMocks());
	const body: RecordExportRequest = {
		file_format: 'pdf',
		session_uuid: 's1',
		session_scope: 'none',
		session_uuids: [],
		language: 'en',
		timezone_name: 'Europe/Paris'
	};

	it('request: the job, the service message as ExportRequestError, an empty answer as a plain error', async () => {
		const good = clientAnswering(() => json(201, { uuid: 'j1', status: 'pending' }));
		expect(await requestRecordExport(body, { client: good.client })).toEqual({ uuid: 'j1', status: 'pending' });
		expect(await good.seen[0].json()).toEqual(body);
		const refused = clientAnswering(() => json(400, { code: 'validation_error', message: 'Nope.' }));
		await expect(requestRecordExport(body, { client: refused.client })).rejects.toEqual(new ExportRequestError('Nope.'));
		const empty = clientAnswering(() => new Response(null, { status: 204 }));
		await expect(requestRecordExport(body, { client: empty.client })).rejects.toThrow('Export request failed');
	});

	it('status: 404 is ExportUnavailableError; other failures carry the message or "Export status failed"', async () => {
		await expect(
			fetchRecordExport('j1', { client: clientAnswering(() => json(404, { code: 'not_found' })).client })
		).rejects.toBeInstanceOf(ExportUnavailableError);
		await expect(
			fetchRecordExport('j1', { client: clientAnswering(() => json(500, { code: 'x', message: 'Down.' })).client })
		).rejects.toThrow('Down.');
		await expect(fetchRecordExport('j1', { client: clientAnswering(() => json(500, { code: 'x' })).client })).rejects.toThrow(
			'Export status failed'
		);
		const ok = clientAnswering(() => json(200, { uuid: 'j1', status: 'ready' }));
		expect(await fetchRecordExport('j1', { client: ok.client })).toEqual({ uuid: 'j1', status: 'ready' });
		expect(new URL(ok.seen[0].url).pathname).toBe('/api/record-exports/j1/');
	});

	it('download: the bytes and the checked name go to the save; errors, empty bodies and missing types fail first', async () => {
		const bytes = new TextEncoder().encode('%PDF-1.4 test');
		const save = vi.fn(async () => false);
		const answer = (headers: Record<string, string>, content: BodyInit | null = bytes, status = 200) =>
			clientAnswering(() => new Response(content, { status, headers }));
		const good = answer({ 'content-type': PDF, 'content-disposition': disposition('nuvra-a.pdf') });
		expect(await downloadRecordExport('j1', { client: good.client, save })).toBe(false);
		expect(save).toHaveBeenCalledWith(expect.anything(), 'nuvra-a.pdf');
		expect([...new Uint8Array((save.mock.calls[0] as unknown[])[0] as ArrayBuffer)]).toEqual([...bytes]);
		for (const failing of [
			answer({ 'content-type': 'application/json' }, JSON.stringify({ code: 'export_expired' }), 410),
			answer({ 'content-type': PDF, 'content-disposition': disposition('nuvra-a.pdf') }, new Uint8Array(0)),
			answer({ 'content-disposition': disposition('nuvra-a.pdf') }, bytes)
		])
			await expect(downloadRecordExport('j1', { client: failing.client, save })).rejects.toThrow('Export download failed');
		await expect(
			downloadRecordExport('j1', {
				client: answer({ 'content-type': PDF, 'content-disposition': disposition('nuvra-A.pdf') }).client,
				save
			})
		).rejects.toThrow('Invalid export download metadata');
		expect(save).toHaveBeenCalledTimes(1);
	});
});

describe('saveExportedDocument', () => {
	afterEach(() => {
		removeFakeHost(window);
		vi.useRealTimers();
		vi.restoreAllMocks();
	});

	it('desktop: the native command with the raw bytes and X-Export-Filename; its boolean comes back; its error rejects', async () => {
		let reply: unknown = false;
		installFakeHost(window, (cmd: string) => {
			if (reply instanceof Error) throw 'Could not save document';
			return cmd === 'save_export_document' ? reply : null;
		});
		const bytes = new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x2d]).buffer;
		expect(await saveExportedDocument(bytes, 'nuvra-a.pdf')).toBe(false);
		reply = true;
		expect(await saveExportedDocument(bytes, 'nuvra-a.pdf')).toBe(true);
		const call = window.__fakeHostCalls!.at(-1)!;
		expect(call).toEqual({
			cmd: 'save_export_document',
			args: { rawBase64: btoa('%PDF-') },
			options: { headers: { 'X-Export-Filename': 'nuvra-a.pdf', 'X-Export-Panel-Title': 'Save%20the%20export' } }
		});
		setLocaleSource(() => 'fr');
		try {
			await saveExportedDocument(bytes, 'nuvra-a.pdf');
		} finally {
			setLocaleSource(() => 'en');
		}
		// Percent-encoded UTF-8: the apostrophe is U+2019.
		expect(window.__fakeHostCalls!.at(-1)!.options).toEqual({
			headers: { 'X-Export-Filename': 'nuvra-a.pdf', 'X-Export-Panel-Title': 'Enregistrer%20l%E2%80%99export' }
		});
		reply = new Error();
		await expect(saveExportedDocument(bytes, 'nuvra-a.pdf')).rejects.toBe('Could not save document');
	});

	it('browser: a download link clicked and removed; the object address is revoked 30 s later', async () => {
		vi.useFakeTimers();
		const created: string[] = [];
		const revoked: string[] = [];
		URL.createObjectURL = vi.fn(() => (created.push('blob:1'), 'blob:1'));
		URL.revokeObjectURL = vi.fn((u: string) => void revoked.push(u));
		const clicks: Array<{ href: string; download: string; attached: boolean }> = [];
		vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
			clicks.push({ href: this.getAttribute('href')!, download: this.download, attached: document.body.contains(this) });
		});
		expect(await saveExportedDocument(new Uint8Array([1, 2]).buffer, 'nuvra-a.docx')).toBe(true);
		expect(clicks).toEqual([{ href: 'blob:1', download: 'nuvra-a.docx', attached: true }]);
		expect(document.querySelectorAll('a[download]')).toHaveLength(0);
		vi.advanceTimersByTime(29_999);
		expect(revoked).toEqual([]);
		vi.advanceTimersByTime(1);
		expect(revoked).toEqual(['blob:1']);
	});
});
