// The service's record export jobs: ask for a document, poll the job, download the file,
// check its name and type, and hand it to the user (the desktop's save panel through the
// native command, or the browser's own download).
import { apiClient, type ApiClient } from '$lib/api/client';
import type { components } from '$lib/api/schema';
import { invoke } from '$lib/desktop/host';
import { isDesktopShell } from '$lib/env';
import { m } from '$lib/i18n';

export type RecordExportRequest = components['schemas']['RecordExportRequest'];
export type RecordExport = components['schemas']['RecordExport'];

/** The service refused the export request; the message is the service's. */
export class ExportRequestError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'ExportRequestError';
	}
}

/** The job no longer exists. */
export class ExportUnavailableError extends Error {
	constructor() {
		super('Export unavailable');
		this.name = 'ExportUnavailableError';
	}
}

export interface ServiceCallOptions {
	signal?: AbortSignal;
	client?: ApiClient;
}

const messageOf = (value: unknown): string | undefined => {
	const message = (value as { message?: unknown } | null | undefined)?.message;
	return typeof message === 'string' && message !== '' ? message : undefined;
};

export async function requestRecordExport(
	body: RecordExportRequest,
	{ signal, client = apiClient }: ServiceCallOptions = {}
): Promise<RecordExport> {
	const { data, error } = await client.POST('/api/record-exports/', { body, signal });
	if (error !== undefined) throw new ExportRequestError(messageOf(error) ?? 'Export request failed');
	if (!data) throw new Error('Export request failed');
	return data;
}

export async function fetchRecordExport(uuid: string, { signal, client = apiClient }: ServiceCallOptions = {}): Promise<RecordExport> {
	const { data, error, response } = await client.GET('/api/record-exports/{export_uuid}/', {
		params: { path: { export_uuid: uuid } },
		signal
	});
	if (response.status === 404) throw new ExportUnavailableError();
	if (error !== undefined || !data) throw new Error(messageOf(error) ?? 'Export status failed');
	return data;
}

export const EXPORT_CONTENT_TYPES: Readonly<Record<string, 'pdf' | 'docx'>> = Object.freeze({
	'application/pdf': 'pdf',
	'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'docx'
});

const DISPOSITION = /^attachment;\s*filename="([^"]+)"$/i;
const EXPORT_NAME = /^nuvra-[a-z0-9_-]+\.(pdf|docx)$/;
export const EXPORT_FILENAME_MAX = 100;

/** The file name of a download, from its headers; refuses anything but our own export names. */
export function exportDownloadFilename(contentDisposition: string | null | undefined, contentType: string | null | undefined): string {
	const extension = contentType != null && Object.hasOwn(EXPORT_CONTENT_TYPES, contentType) ? EXPORT_CONTENT_TYPES[contentType] : undefined;
	const name = DISPOSITION.exec(contentDisposition ?? '')?.[1];
	if (!extension || !name || name.length > EXPORT_FILENAME_MAX || !EXPORT_NAME.test(name) || !name.endsWith(`.${extension}`))
		throw new Error('Invalid export download metadata');
	return name;
}

export const OBJECT_URL_LIFETIME_MS = 30_000;

/** Hands the bytes to the user: true when saved, false when the desktop's save panel was cancelled. */
export async function saveExportedDocument(bytes: ArrayBuffer, filename: string): Promise<boolean> {
	if (isDesktopShell()) {
		// The panel's title in the page's language; a header carries ASCII only.
		const headers = { 'X-Export-Filename': filename, 'X-Export-Panel-Title': encodeURIComponent(m.export_save_panel_title()) };
		const saved = await invoke('save_export_document', bytes, { headers });
		return saved === true;
	}
	const url = URL.createObjectURL(new Blob([bytes]));
	const link = document.createElement('a');
	link.href = url;
	link.download = filename;
	link.rel = 'noopener';
	document.body.appendChild(link);
	try {
		link.click();
	} finally {
		link.remove();
		setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
	}
	return true;
}

export interface DownloadOptions extends ServiceCallOptions {
	save?: (bytes: ArrayBuffer, filename: string) => Promise<boolean>;
}

export async function downloadRecordExport(
	uuid: string,
	{ signal, client = apiClient, save = saveExportedDocument }: DownloadOptions = {}
): Promise<boolean> {
	const { data, error, response } = await client.GET('/api/record-exports/{export_uuid}/download/', {
		params: { path: { export_uuid: uuid } },
		parseAs: 'blob',
		signal
	});
	const contentType = response.headers.get('Content-Type');
	if (error !== undefined || !data || data.size === 0 || !contentType) throw new Error('Export download failed');
	const filename = exportDownloadFilename(response.headers.get('Content-Disposition'), contentType);
	return save(await data.arrayBuffer(), filename);
}
