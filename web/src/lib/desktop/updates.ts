// Desktop update runs through the host's updater: scheduled recommended runs that offer the
// update in a native dialog, and required runs from the upgrade page that install at once.
// At most one run at a time; a required run supersedes a recommended one; every step of a
// run first checks its guard (not superseded, and `canCheck` still true).
import { DESKTOP_APP_VERSION, isDesktopHost } from '$lib/env';
import { m } from '$lib/i18n';
import { reportException } from '$lib/reporting';
import { desktopBridge } from './bridge';
import { Channel, invoke, type UpdateDownloadMessage } from './host';
import { DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL, fetchDesktopVersionPolicy, isVersionBelow } from './version-policy';

export const UPDATE_RETRY_DELAYS_MS = Object.freeze([0, 2000, 10000]);
export const UPDATE_CHECK_TIMEOUT_MS = 15000;
export const UPDATE_MIN_INTERVAL_MS = 1800000;
export const UPDATE_FAILURE_BACKOFF_MS = 300000;
export const UPDATE_SNOOZE_MS = 1440 * 60 * 1000;
export const SNOOZE_KEY_PREFIX = 'nuvra.desktop.update.snoozedUntil.';

export interface UpdateRunResult {
	started: boolean;
	completed: boolean;
	failed: boolean;
}

const COMPLETED = (started: boolean): UpdateRunResult => ({ started, completed: true, failed: false });
const ABORTED: UpdateRunResult = Object.freeze({ started: false, completed: false, failed: false });
const FAILED: UpdateRunResult = Object.freeze({ started: false, completed: false, failed: true });

export interface UpdateRunOptions {
	required?: boolean;
	canCheck?: () => boolean;
	onDownloadProgress?: (fraction: number | null) => void;
	onNoUpdateAvailable?: () => void;
	onInstalledNeedsRestart?: () => void;
}

interface FoundUpdate {
	rid: number;
	version: string;
	installed?: boolean;
}

/** What the host's download channel carries: "Started", then "Progress" chunks, then "Finished". */
type DownloadEvent = UpdateDownloadMessage;

/** The host's updater and process plugins (replaced in tests through the host). */
const updater = {
	async check(): Promise<FoundUpdate | null> {
		const found = await invoke('plugin:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
		return found ? { rid: found.rid, version: String(found.version) } : null;
	},
	async download(update: FoundUpdate, onEvent: (event: DownloadEvent) => void): Promise<number> {
		const channel = new Channel<DownloadEvent>(onEvent);
		return invoke('plugin:updater|download', { rid: update.rid, onEvent: channel });
	},
	async install(update: FoundUpdate, bytesRid: number): Promise<void> {
		await invoke('plugin:updater|install', { rid: update.rid, bytesRid });
	},
	async restart(): Promise<void> {
		await invoke('plugin:process|restart');
	},
	/** Lets the host drop a handle this page no longer needs (an unused update, unspent bytes). */
	async close(rid: number): Promise<void> {
		try {
			await invoke('plugin:resources|close', { rid });
		} catch (error) {
			console.warn('Releasing an updater handle failed:', error);
		}
	}
};

// ---- snooze entries ----
function snoozedUntil(version: string): number {
	try {
		return Number(window.localStorage.getItem(SNOOZE_KEY_PREFIX + version) ?? 0);
	} catch {
		return 0;
	}
}
export function isSnoozed(version: string, now = Date.now()): boolean {
	const until = snoozedUntil(version);
	return Number.isFinite(until) && until > now;
}
function snooze(version: string): void {
	try {
		window.localStorage.setItem(SNOOZE_KEY_PREFIX + version, String(Date.now() + UPDATE_SNOOZE_MS));
	} catch {
		// Without storage the offer simply comes back at the next check.
	}
}
function unsnooze(version: string): void {
	try {
		window.localStorage.removeItem(SNOOZE_KEY_PREFIX + version);
	} catch {
		// Nothing stored then.
	}
}

// ---- module state ----
interface RunRecord {
	id: number;
	required: boolean;
}
let running: { record: RunRecord; promise: Promise<UpdateRunResult> } | null = null;
let nextRunId = 1;
let lastCompletedAt = 0;
let lastFailedAt = 0;
const superseded = new Set<number>();
let installing: Promise<unknown> | null = null;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function progressReporter(callback?: (fraction: number | null) => void) {
	let downloaded = 0;
	let total: number | null = null;
	return (event: DownloadEvent) => {
		if (!callback) return;
		if (event.event === 'Started') {
			downloaded = 0;
			const length = event.data?.contentLength;
			total = typeof length === 'number' && length > 0 ? length : null;
			callback(total === null ? null : 0);
		} else if (event.event === 'Progress') {
			downloaded += event.data?.chunkLength ?? 0;
			callback(total === null ? null : Math.min(1, downloaded / total));
		} else if (event.event === 'Finished') {
			callback(null);
		}
	};
}

// Downloads and, if the guard still passes, installs; installations never overlap.
async function downloadAndInstall(
	update: FoundUpdate,
	guard: () => boolean,
	onProgress?: (fraction: number | null) => void
): Promise<boolean> {
	while (installing) await installing.catch(() => undefined);
	const work = (async () => {
		const bytesRid = await updater.download(update, progressReporter(onProgress));
		if (!guard()) {
			await updater.close(bytesRid);
			return false;
		}
		// The host spends the bytes either way, and the update handle once installed.
		await updater.install(update, bytesRid);
		update.installed = true;
		return true;
	})();
	installing = work;
	try {
		return await work;
	} finally {
		if (installing === work) installing = null;
	}
}

/** Relaunches; false when it failed (the update is on disk). */
async function relaunch(): Promise<boolean> {
	try {
		await updater.restart();
		return true;
	} catch (error) {
		console.error('Relaunch after a successful update install failed (update is on disk; manual restart needed):', error);
		reportException(error, { tags: { feature: 'desktop_updater', action: 'relaunch_after_install' } });
		return false;
	}
}

async function recoverFromFailedInstall(version: string, error: unknown, guard: () => boolean): Promise<void> {
	console.error('Recommended update install failed:', { version, error });
	reportException(error, { tags: { feature: 'desktop_updater', action: 'recommended_install' }, extra: { version } });
	if (!guard()) return;
	try {
		const accepted = await desktopBridge.askDialog(m.update_failed_text(), {
			title: m.update_failed_title(),
			kind: 'warning',
			okLabel: m.update_failed_open_download(),
			cancelLabel: m.update_dialog_later()
		});
		if (accepted) await desktopBridge.openExternalUrl(DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL);
		else snooze(version);
	} catch (failure) {
		console.error('Recommended update failure recovery dialog failed:', failure);
		reportException(failure, {
			tags: { feature: 'desktop_updater', action: 'recommended_install_recovery' },
			extra: { version, download_page_url: DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL }
		});
	}
}

async function attempt(record: RunRecord, guard: () => boolean, options: UpdateRunOptions): Promise<UpdateRunResult> {
	if (!guard()) return ABORTED;
	const update = await updater.check();
	if (!update) {
		if (record.required) options.onNoUpdateAvailable?.();
		return COMPLETED(false);
	}
	try {
		return await offer(record, update, guard, options);
	} finally {
		// Every check hands out a new handle: one not installed is released here.
		if (!update.installed) await updater.close(update.rid);
	}
}

async function offer(record: RunRecord, update: FoundUpdate, guard: () => boolean, options: UpdateRunOptions): Promise<UpdateRunResult> {
	console.log(`Update available: ${update.version}`);
	if (!guard()) return ABORTED;

	if (record.required) {
		unsnooze(update.version);
		const installed = await downloadAndInstall(update, guard, options.onDownloadProgress);
		if (!installed) return COMPLETED(false);
		if (guard() && !(await relaunch())) options.onInstalledNeedsRestart?.();
		return COMPLETED(true);
	}

	const policy = await fetchDesktopVersionPolicy();
	let belowFloor = false;
	try {
		belowFloor = policy !== null && isVersionBelow(DESKTOP_APP_VERSION, policy.minSupportedVersion);
	} catch {
		belowFloor = false;
	}
	if (belowFloor) {
		console.log(
			'Recommended update prompt suppressed: client is below the supported version floor; the required upgrade flow owns this update.'
		);
		return COMPLETED(false);
	}
	if (isSnoozed(update.version)) return COMPLETED(false);
	if (!guard()) return ABORTED;
	const accepted = await desktopBridge.askDialog(m.update_offer_text({ version: update.version }), {
		title: m.update_offer_title(),
		kind: 'info',
		okLabel: m.update_offer_install(),
		cancelLabel: m.update_dialog_later()
	});
	// A capture that began, or a required run that started, while the dialog was open.
	if (!guard()) return ABORTED;
	if (!accepted) {
		snooze(update.version);
		return COMPLETED(false);
	}
	unsnooze(update.version);
	let installed: boolean;
	try {
		installed = await downloadAndInstall(update, guard, options.onDownloadProgress);
	} catch (error) {
		await recoverFromFailedInstall(update.version, error, guard);
		return COMPLETED(false);
	}
	if (!installed) return ABORTED;
	if (guard() && !(await relaunch())) snooze(update.version);
	return COMPLETED(true);
}

async function run(record: RunRecord, options: UpdateRunOptions): Promise<UpdateRunResult> {
	const guard = () => !(!record.required && superseded.has(record.id)) && (options.canCheck ? options.canCheck() : true);
	let lastError: unknown;
	for (let i = 0; i < UPDATE_RETRY_DELAYS_MS.length; i++) {
		if (!guard()) return ABORTED;
		const wait = UPDATE_RETRY_DELAYS_MS[i];
		if (wait > 0) {
			await sleep(wait);
			if (!guard()) return ABORTED;
		}
		try {
			return await attempt(record, guard, options);
		} catch (error) {
			lastError = error;
			console.warn('Update check attempt failed:', { attempt: i + 1, maxAttempts: UPDATE_RETRY_DELAYS_MS.length, error });
		}
	}
	console.error('Update check failed after retries:', lastError);
	reportException(lastError, { tags: { feature: 'desktop_updater' }, extra: { attempts: UPDATE_RETRY_DELAYS_MS.length } });
	return FAILED;
}

/** One run at a time: later requests join it; a required request supersedes a recommended run. */
export async function runUpdateCheck(options: UpdateRunOptions = {}): Promise<boolean> {
	if (!isDesktopHost() || (options.canCheck && !options.canCheck())) return false;
	const required = Boolean(options.required);
	if (!running || (required && !running.record.required)) {
		if (running && !running.record.required) superseded.add(running.record.id);
		const record: RunRecord = { id: nextRunId++, required };
		const promise = run(record, options).then((result) => {
			if (result.completed) {
				lastCompletedAt = Date.now();
				lastFailedAt = 0;
			} else if (result.failed) {
				lastFailedAt = Date.now();
			}
			return result;
		});
		const entry = { record, promise };
		running = entry;
		void promise.finally(() => {
			if (running === entry) running = null;
			superseded.delete(record.id);
		});
	}
	const result = await running.promise;
	return result.started;
}

export interface CheckOptions {
	force?: boolean;
	required?: boolean;
	minIntervalMs?: number;
	canCheck?: () => boolean;
}

export async function checkForDesktopUpdate(options: CheckOptions = {}): Promise<boolean> {
	if (!isDesktopHost() || (options.canCheck && !options.canCheck())) return false;
	const interval = options.minIntervalMs ?? UPDATE_MIN_INTERVAL_MS;
	if (!options.force) {
		const now = Date.now();
		if (lastCompletedAt && now - lastCompletedAt < interval) return false;
		if (lastFailedAt && now - lastFailedAt < Math.min(interval, UPDATE_FAILURE_BACKOFF_MS)) return false;
	}
	return runUpdateCheck({ required: options.required, canCheck: options.canCheck });
}

/** Forgets every run (tests only). */
export function resetUpdatesForTests(): void {
	running = null;
	nextRunId = 1;
	lastCompletedAt = 0;
	lastFailedAt = 0;
	superseded.clear();
	installing = null;
}
