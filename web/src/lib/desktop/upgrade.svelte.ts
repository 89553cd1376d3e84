// The upgrade state of the page: a pending (deferred) redirect to the upgrade page, the
// address of the download page, and the progress of an update started from that page.
import { goto } from '$app/navigation';
import { reportException, reportMessage } from '$lib/reporting';
import { desktopBridge } from './bridge';
import { runUpdateCheck } from './updates';
import { DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL, DESKTOP_UPGRADE_ROUTE, normalizeDownloadPageUrl } from './version-policy';

export interface UpgradeDetails {
	currentVersion?: string;
	minSupportedVersion?: string;
	downloadPageUrl?: string;
	message?: string;
	requestId?: string;
}

const never = () => false;

export class DesktopUpgradeStore {
	/** Asked before redirecting: while it answers true (a capture runs) the redirect waits. */
	shouldDeferRedirect: () => boolean = never;
	pendingRedirect = $state(false);
	downloadPageUrl = $state(DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL);
	checking = $state(false);
	checkFailed = $state(false);
	/** The fraction downloaded, null when no download runs. */
	downloadProgress = $state<number | null>(null);
	noUpdateAvailable = $state(false);
	downloadOpening = $state(false);
	downloadOpenFailed = $state(false);
	installedNeedsRestart = $state(false);
	#lastReportKey: string | null = null;

	setDeferralGuard(predicate: () => boolean): () => void {
		this.shouldDeferRedirect = predicate;
		return () => {
			if (this.shouldDeferRedirect === predicate) this.shouldDeferRedirect = never;
		};
	}

	captureUpgradeRequired(details: UpgradeDetails, mode: 'deferred' | 'blocking'): void {
		const current = details.currentVersion ?? 'unknown';
		const minimum = details.minSupportedVersion ?? 'unknown';
		const key = [mode, current, minimum, this.downloadPageUrl].join('|');
		if (key === this.#lastReportKey) return;
		this.#lastReportKey = key;
		reportMessage('Desktop upgrade required', {
			level: 'warning',
			tags: { feature: 'desktop_upgrade_required', mode, request_id: details.requestId ?? 'unknown' },
			extra: { current_version: current, min_supported_version: minimum, download_page_url: this.downloadPageUrl }
		});
	}

	requestUpgradeRedirect(details: UpgradeDetails = {}): void {
		try {
			this.downloadPageUrl = normalizeDownloadPageUrl(details.downloadPageUrl);
		} catch (error) {
			reportException(error, {
				tags: { feature: 'desktop_upgrade_required', action: 'normalize_download_page_url' },
				extra: { download_page_url: details.downloadPageUrl }
			});
			this.downloadPageUrl = DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL;
		}
		this.checkFailed = false;
		this.downloadOpenFailed = false;
		if (this.shouldDeferRedirect()) {
			this.pendingRedirect = true;
			this.captureUpgradeRequired(details, 'deferred');
			return;
		}
		this.pendingRedirect = false;
		this.captureUpgradeRequired(details, 'blocking');
		this.navigateToUpgrade();
	}

	promotePendingRedirect(): void {
		if (!this.pendingRedirect) return;
		this.pendingRedirect = false;
		this.checkFailed = false;
		this.navigateToUpgrade();
	}

	navigateToUpgrade(): void {
		void goto(DESKTOP_UPGRADE_ROUTE);
	}

	async installUpdate(): Promise<void> {
		if (this.checking) return;
		this.checking = true;
		this.checkFailed = false;
		this.noUpdateAvailable = false;
		this.installedNeedsRestart = false;
		this.downloadProgress = null;
		try {
			const started = await runUpdateCheck({
				required: true,
				onDownloadProgress: (fraction) => {
					this.downloadProgress = fraction;
				},
				onNoUpdateAvailable: () => {
					this.noUpdateAvailable = true;
				},
				onInstalledNeedsRestart: () => {
					this.installedNeedsRestart = true;
				}
			});
			if (!started && !this.noUpdateAvailable) this.checkFailed = true;
		} catch (error) {
			this.checkFailed = true;
			reportException(error, { tags: { feature: 'desktop_upgrade_required' } });
		} finally {
			this.checking = false;
			this.downloadProgress = null;
		}
	}

	async openDownloadPage(): Promise<void> {
		if (this.downloadOpening) return;
		this.downloadOpening = true;
		this.downloadOpenFailed = false;
		try {
			await desktopBridge.openExternalUrl(this.downloadPageUrl);
		} catch (error) {
			this.downloadOpenFailed = true;
			reportException(error, {
				tags: { feature: 'desktop_upgrade_required', action: 'open_download_page' },
				extra: { download_page_url: this.downloadPageUrl }
			});
		} finally {
			this.downloadOpening = false;
		}
	}
}

export const desktopUpgradeStore = new DesktopUpgradeStore();
