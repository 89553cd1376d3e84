// The state and steps of one export dialog: options → preparing → ready | failed. The job
// is polled at once and then every 2 s; after 5 minutes the dialog stops and offers "Check
// status". One abort signal covers every request of the dialog's life.
import { isDesktopShell } from '$lib/env';
import { currentLocale } from '$lib/i18n';
import { m } from '$lib/i18n';
import {
	ExportRequestError,
	ExportUnavailableError,
	downloadRecordExport,
	fetchRecordExport,
	requestRecordExport,
	type RecordExport,
	type RecordExportRequest
} from './record-exports';

export const EXPORT_POLL_INTERVAL_MS = 2000;
export const EXPORT_POLL_TIMEOUT_MS = 300_000;

export type ExportPhase = 'options' | 'preparing' | 'ready' | 'failed';
export type ExportScope = 'none' | 'all' | 'selected';
export type ExportFormat = 'pdf' | 'docx';
export type ExportTarget = { sessionUuid: string; patientUuid?: undefined } | { patientUuid: string; sessionUuid?: undefined };

export interface ExportServices {
	request: typeof requestRecordExport;
	fetch: typeof fetchRecordExport;
	download: typeof downloadRecordExport;
}

export interface ExportDialogControllerOptions {
	target: ExportTarget;
	beforeExport?: () => Promise<boolean>;
	isOpen: () => boolean;
	services?: Partial<ExportServices>;
	now?: () => number;
	timeZone?: () => string;
	/** In the desktop app a download is a file written through the save panel. */
	desktop?: () => boolean;
}

const browserTimeZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
const interfaceLanguage = (): 'en' | 'fr' => (currentLocale() === 'fr' ? 'fr' : 'en');

export class ExportDialogController {
	phase = $state<ExportPhase>('options');
	format = $state<ExportFormat>('pdf');
	scope = $state<ExportScope>('none');
	selected = $state<string[]>([]);
	job = $state<RecordExport | null>(null);
	requesting = $state(false);
	downloading = $state(false);
	/** The desktop's save panel wrote the file: the dialog says so instead of offering it again. */
	saved = $state(false);
	/** The message shown in the dialog, as a function so that it follows the language. */
	error = $state<(() => string) | null>(null);
	/** The chosen folder could not take the file: the download button offers another place. */
	writeFailed = $state(false);
	/** The poll stopped on a time-out or a failed status check: "Check status" is offered. */
	pollStopped = $state(false);
	/** Status answers taken in for the current job (the next poll is armed by then). */
	statusAnswers = $state(0);

	readonly #options: ExportDialogControllerOptions;
	readonly #services: ExportServices;
	readonly #abort = new AbortController();
	#timer: ReturnType<typeof setTimeout> | null = null;
	#pollStartedAt = 0;
	#destroyed = false;

	constructor(options: ExportDialogControllerOptions) {
		this.#options = options;
		this.#services = { request: requestRecordExport, fetch: fetchRecordExport, download: downloadRecordExport, ...options.services };
	}

	get signal(): AbortSignal {
		return this.#abort.signal;
	}
	get canExport(): boolean {
		return !this.requesting && !(this.scope === 'selected' && this.selected.length === 0);
	}
	get #aborted(): boolean {
		return this.#abort.signal.aborted;
	}
	#now(): number {
		return this.#options.now?.() ?? Date.now();
	}
	#show(message: () => string): void {
		this.error = message;
	}

	#requestBody(): RecordExportRequest {
		const common = {
			file_format: this.format,
			language: interfaceLanguage(),
			timezone_name: (this.#options.timeZone ?? browserTimeZone)()
		};
		const { target } = this.#options;
		if (target.sessionUuid !== undefined) return { ...common, session_uuid: target.sessionUuid, session_scope: 'none', session_uuids: [] };
		return {
			...common,
			patient_uuid: target.patientUuid,
			session_scope: this.scope,
			session_uuids: this.scope === 'selected' ? [...this.selected] : []
		};
	}

	async export(): Promise<void> {
		if (this.requesting || this.#destroyed) return;
		this.requesting = true;
		this.error = null;
		try {
			let saved: boolean;
			try {
				saved = this.#options.beforeExport ? await this.#options.beforeExport() : true;
			} catch (error) {
				console.error('Saving before the export failed:', error);
				saved = false;
			}
			if (this.#aborted) return;
			if (!saved) {
				this.#show(m.export_error_unsaved);
				return;
			}
			const job = await this.#services.request(this.#requestBody(), { signal: this.signal });
			if (this.#aborted) return;
			this.job = job;
			this.statusAnswers = 0;
			this.phase = 'preparing';
			this.pollStopped = false;
			this.#pollStartedAt = this.#now();
			void this.poll();
		} catch (error) {
			if (this.#aborted) return;
			console.error('Document export request failed', error);
			this.#show(error instanceof ExportRequestError ? () => error.message : m.export_error_request);
		} finally {
			this.requesting = false;
		}
	}

	async poll(): Promise<void> {
		const job = this.job;
		if (!job || this.#aborted) return;
		this.#cancelTimer();
		this.error = null;
		try {
			const current = await this.#services.fetch(job.uuid, { signal: this.signal });
			if (this.#aborted || this.job?.uuid !== job.uuid) return;
			this.job = current;
			if (current.status === 'ready') {
				this.phase = 'ready';
				if (this.#options.isOpen()) void this.download();
			} else if (current.status === 'failed') {
				this.phase = 'failed';
				this.#show(current.error_code === 'document_too_large' ? m.export_error_too_large : m.export_error_failed);
			} else if (this.#now() - this.#pollStartedAt >= EXPORT_POLL_TIMEOUT_MS) {
				this.pollStopped = true;
				this.#show(m.export_error_timeout);
			} else {
				this.#timer = setTimeout(() => {
					this.#timer = null;
					void this.poll();
				}, EXPORT_POLL_INTERVAL_MS);
			}
			this.statusAnswers += 1;
		} catch (error) {
			if (this.#aborted) return;
			console.error('Document export status failed', error);
			if (error instanceof ExportUnavailableError) this.phase = 'failed';
			else this.pollStopped = true;
			this.#show(m.export_error_status);
		}
	}

	/** "Check status": the job gets another five minutes. */
	checkStatus(): void {
		if (!this.job || this.#aborted) return;
		this.pollStopped = false;
		this.#pollStartedAt = this.#now();
		void this.poll();
	}

	async download(): Promise<void> {
		const job = this.job;
		if (!job || this.downloading || this.#aborted) return;
		this.downloading = true;
		this.error = null;
		this.writeFailed = false;
		try {
			const written = await this.#services.download(job.uuid, { signal: this.signal });
			if (written && !this.#aborted && (this.#options.desktop ?? isDesktopShell)()) this.saved = true;
		} catch (error) {
			if (this.#aborted) return;
			console.error('Document export download failed', error);
			this.writeFailed = isFolderWriteFailure(error);
			this.#show(this.writeFailed ? m.export_error_write : m.export_error_download);
		} finally {
			this.downloading = false;
		}
	}

	/** Back to the options after a failure. */
	retry(): void {
		this.#cancelTimer();
		this.job = null;
		this.saved = false;
		this.error = null;
		this.pollStopped = false;
		this.phase = 'options';
	}

	/**
	 * The dialog was opened again: a finished job (ready or failed) gives way to the
	 * options, unless its download is still running. A job still being prepared goes on.
	 */
	reopened(): void {
		if (this.downloading || (this.phase !== 'ready' && this.phase !== 'failed')) return;
		this.retry();
	}

	destroy(): void {
		this.#destroyed = true;
		this.#cancelTimer();
		this.#abort.abort();
	}

	#cancelTimer(): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
	}
}

// The desktop's save answers these when the chosen place cannot take the file (a full or
// read-only folder, or one that is not on this computer): trying the same place again cannot help.
const FOLDER_WRITE_FAILURES = new Set(['Could not save document', 'Invalid destination']);

/** Whether a failed download is the chosen folder refusing the file. */
export function isFolderWriteFailure(error: unknown): boolean {
	const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
	return FOLDER_WRITE_FAILURES.has(text);
}
