import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXPORT_POLL_INTERVAL_MS, EXPORT_POLL_TIMEOUT_MS, ExportDialogController } from '$lib/export/export-dialog-controller.svelte';
import { ExportRequestError, ExportUnavailableError, type RecordExport } from '$lib/export/record-exports';

type Fetch = (uuid: string) => Promise<RecordExport>;

function make(
	options: {
		fetch?: Fetch;
		beforeExport?: () => Promise<boolean>;
		open?: boolean;
		request?: () => Promise<RecordExport>;
		download?: () => Promise<boolean>;
		patient?: boolean;
		desktop?: boolean;
	} = {}
) {
	let open = options.open ?? true;
	const request = vi.fn<(body: unknown) => Promise<RecordExport>>(options.request ?? (async () => ({ uuid: 'j1', status: 'pending' })));
	const fetch = vi.fn(options.fetch ?? (async () => ({ uuid: 'j1', status: 'processing' })));
	const download = vi.fn(options.download ?? (async () => true));
	const controller = new ExportDialogController({
		target: options.patient ? { patientUuid: 'p1' } : { sessionUuid: 's1' },
		beforeExport: options.beforeExport,
		isOpen: () => open,
		services: { request, fetch, download } as never,
		timeZone: () => 'Europe/Paris',
		desktop: () => options.desktop ?? false
	});
	return { controller, request, fetch, download, setOpen: (v: boolean) => (open = v) };
}
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
	vi.useFakeTimers();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('ExportDialogController', () => {
	it('polls at once, then every 2 s; from 5 minutes on it stops with the time-out; "Check status" gives 5 more minutes', async () => {
		const { controller, fetch } = make();
		await controller.export();
		await settle();
		expect(controller.phase).toBe('preparing');
		expect(fetch).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(EXPORT_POLL_INTERVAL_MS - 1);
		expect(fetch).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetch).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(EXPORT_POLL_TIMEOUT_MS);
		expect(fetch).toHaveBeenCalledTimes(151);
		expect(controller.error?.()).toBe('Preparation is taking longer than expected. You can check its status again.');
		expect(controller.pollStopped).toBe(true);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(fetch).toHaveBeenCalledTimes(151);
		controller.checkStatus();
		await settle();
		expect(fetch).toHaveBeenCalledTimes(152);
		expect(controller.error).toBeNull();
		await vi.advanceTimersByTimeAsync(EXPORT_POLL_INTERVAL_MS);
		expect(fetch).toHaveBeenCalledTimes(153);
		controller.destroy();
	});

	it('the request body: one session, or a patient with its scope and only then its selection', async () => {
		const session = make();
		await session.controller.export();
		expect(session.request.mock.calls[0][0]).toEqual({
			file_format: 'pdf',
			session_uuid: 's1',
			session_scope: 'none',
			session_uuids: [],
			language: 'en',
			timezone_name: 'Europe/Paris'
		});
		const patient = make({ patient: true });
		patient.controller.format = 'docx';
		patient.controller.scope = 'selected';
		expect(patient.controller.canExport).toBe(false);
		patient.controller.selected = ['a', 'b'];
		expect(patient.controller.canExport).toBe(true);
		await patient.controller.export();
		expect(patient.request.mock.calls[0][0]).toEqual({
			file_format: 'docx',
			patient_uuid: 'p1',
			session_scope: 'selected',
			session_uuids: ['a', 'b'],
			language: 'en',
			timezone_name: 'Europe/Paris'
		});
		patient.controller.retry();
		patient.controller.scope = 'all';
		await patient.controller.export();
		expect(patient.request.mock.calls[1][0]).toMatchObject({ session_scope: 'all', session_uuids: [] });
		session.controller.destroy();
		patient.controller.destroy();
	});

	it('ready downloads at once while the dialog is open, not while it is closed; reopening then shows the options', async () => {
		const open = make({ fetch: async () => ({ uuid: 'j1', status: 'ready' }) });
		await open.controller.export();
		await settle();
		expect(open.controller.phase).toBe('ready');
		expect(open.download).toHaveBeenCalledTimes(1);
		const closed = make({ open: false, fetch: async () => ({ uuid: 'j1', status: 'ready' }) });
		await closed.controller.export();
		await settle();
		expect(closed.controller.phase).toBe('ready');
		expect(closed.download).not.toHaveBeenCalled();
		closed.controller.reopened();
		expect(closed.controller.phase).toBe('options');
		expect(closed.controller.job).toBeNull();
	});

	it.each([
		// desktop, the save panel's answer, the dialog then says it was saved
		[true, true, true],
		[true, false, false],
		[false, true, false]
	])('desktop %s, saved %s: the dialog says the file was saved: %s', async (desktop, written, said) => {
		const { controller } = make({ desktop, fetch: async () => ({ uuid: 'j1', status: 'ready' }), download: async () => written });
		await controller.export();
		await settle();
		expect(controller.phase).toBe('ready');
		expect(controller.saved).toBe(said);
		controller.reopened();
		expect(controller.saved).toBe(false);
	});

	it('a preparing job goes on when the dialog is reopened; a running download keeps "ready"', async () => {
		const { controller, setOpen } = make();
		await controller.export();
		await settle();
		setOpen(false);
		controller.reopened();
		expect(controller.phase).toBe('preparing');
		let finish!: (v: boolean) => void;
		const slow = make({ fetch: async () => ({ uuid: 'j1', status: 'ready' }), download: () => new Promise<boolean>((r) => (finish = r)) });
		await slow.controller.export();
		await settle();
		slow.controller.reopened();
		expect(slow.controller.phase).toBe('ready');
		finish(false);
		await settle();
		// A cancelled save panel shows nothing; Download can be pressed again.
		expect(slow.controller.error).toBeNull();
		const again = slow.controller.download();
		finish(true);
		await again;
		expect(slow.download).toHaveBeenCalledTimes(2);
		controller.destroy();
	});

	it.each([
		[
			'too large',
			{ uuid: 'j1', status: 'failed', error_code: 'document_too_large' },
			'This dossier is too large to export at once. Please select fewer sessions.'
		],
		['failed', { uuid: 'j1', status: 'failed', error_code: 'render_failed' }, 'The document could not be prepared. Please try again.']
	])('a %s job: phase failed with its text; Retry goes back to the options', async (_name, job, text) => {
		const { controller } = make({ fetch: async () => job as RecordExport });
		await controller.export();
		await settle();
		expect(controller.phase).toBe('failed');
		expect(controller.error?.()).toBe(text);
		controller.retry();
		expect(controller.phase).toBe('options');
		expect(controller.error).toBeNull();
	});

	it('status failures: 404 fails the job, anything else keeps preparing with "Check status"', async () => {
		const gone = make({ fetch: async () => Promise.reject(new ExportUnavailableError()) });
		await gone.controller.export();
		await settle();
		expect(gone.controller.phase).toBe('failed');
		expect(gone.controller.error?.()).toBe('Unable to check the export status. Please try again.');
		const flaky = make({ fetch: async () => Promise.reject(new TypeError('Failed to fetch')) });
		await flaky.controller.export();
		await settle();
		expect(flaky.controller.phase).toBe('preparing');
		expect(flaky.controller.pollStopped).toBe(true);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(flaky.fetch).toHaveBeenCalledTimes(1);
		expect(console.error).toHaveBeenCalledWith('Document export status failed', expect.any(TypeError));
	});

	it('request failures: the service message, else the generic text; nothing is sent when saving first fails', async () => {
		const refused = make({ request: async () => Promise.reject(new ExportRequestError('Exports are paused.')) });
		await refused.controller.export();
		expect(refused.controller.error?.()).toBe('Exports are paused.');
		expect(refused.controller.requesting).toBe(false);
		const broken = make({ request: async () => Promise.reject(new Error('boom')) });
		await broken.controller.export();
		expect(broken.controller.error?.()).toBe('Unable to request the export. Please try again.');
		for (const beforeExport of [async () => false, async () => Promise.reject(new Error('x'))]) {
			const unsaved = make({ beforeExport });
			await unsaved.controller.export();
			expect(unsaved.request).not.toHaveBeenCalled();
			expect(unsaved.controller.error?.()).toBe('Your latest changes could not be saved. Please try again before exporting.');
			expect(unsaved.controller.phase).toBe('options');
		}
	});

	it('a click while the request runs is ignored; after destroy requests are aborted and show nothing', async () => {
		let finish!: (j: RecordExport) => void;
		const { controller, request, fetch } = make({ request: () => new Promise<RecordExport>((r) => (finish = r)) });
		const first = controller.export();
		void controller.export();
		expect(request).toHaveBeenCalledTimes(1);
		expect(controller.requesting).toBe(true);
		controller.destroy();
		expect(controller.signal.aborted).toBe(true);
		finish({ uuid: 'j1', status: 'pending' });
		await first;
		await vi.advanceTimersByTimeAsync(10_000);
		expect(fetch).not.toHaveBeenCalled();
		expect(controller.error).toBeNull();
	});

	it('a download failure shows its text; the file may have expired', async () => {
		const { controller } = make({
			fetch: async () => ({ uuid: 'j1', status: 'ready' }),
			download: async () => Promise.reject(new Error('Export download failed'))
		});
		await controller.export();
		await settle();
		expect(controller.phase).toBe('ready');
		expect(controller.error?.()).toBe(
			'Unable to download the document. Please try again, or close and reopen the export if the file has expired.'
		);
		expect(controller.downloading).toBe(false);
	});

	// What the desktop's save rejects with, as the dialog then says it.
	const WRITE = 'The document could not be written there: the folder is full or cannot be written. Choose another place to save it.';
	const DOWNLOAD = 'Unable to download the document. Please try again, or close and reopen the export if the file has expired.';
	it.each([
		['Could not save document', WRITE, true],
		[new Error('Could not save document'), WRITE, true],
		['Invalid destination', WRITE, true],
		['Document save task failed', DOWNLOAD, false],
		['Export download failed', DOWNLOAD, false],
		[new Error('Invalid export download metadata'), DOWNLOAD, false]
	])('a save rejected with %j says %s', async (native, text, otherPlace) => {
		let fail = true;
		const { controller, download } = make({
			fetch: async () => ({ uuid: 'j1', status: 'ready' }),
			download: async () => (fail ? Promise.reject(native) : true),
			desktop: true
		});
		await controller.export();
		await settle();
		expect(controller.error?.()).toBe(text);
		expect(controller.writeFailed).toBe(otherPlace);
		// Choosing another place: the save panel again, and then the file is saved.
		fail = false;
		await controller.download();
		expect(download).toHaveBeenCalledTimes(2);
		expect(controller).toMatchObject({ error: null, writeFailed: false, saved: true });
	});
});
