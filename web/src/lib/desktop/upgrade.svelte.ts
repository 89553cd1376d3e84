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

function createDesktopUpgradeStore() {
	const state = $state({
		pendingRedirect: false,
		downloadPageUrl: DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL,
		checking: false,
		checkFailed: false,
		downloadProgress: null as number | null,
		noUpdateAvailable: false,
		downloadOpening: false,
		downloadOpenFailed: false,
		installedNeedsRestart: false
	});
	let lastReportKey: string | null = null;

	const store = {
		shouldDeferRedirect: never as () => boolean,
		get pendingRedirect() {
			return state.pendingRedirect;
		},
		get downloadPageUrl() {
			return state.downloadPageUrl;
		},
		get checking() {
			return state.checking;
		},
		get checkFailed() {
			return state.checkFailed;
		},
		get downloadProgress() {
			return state.downloadProgress;
		},
		get noUpdateAvailable() {
			return state.noUpdateAvailable;
		},
		get downloadOpening() {
			return state.downloadOpening;
		},
		get downloadOpenFailed() {
			return state.downloadOpenFailed;
		},
		get installedNeedsRestart() {
			return state.installedNeedsRestart;
		},

		setDeferralGuard(predicate: () => boolean): () => void {
			store.shouldDeferRedirect = predicate;
			return () => {
				if (store.shouldDeferRedirect === predicate) store.shouldDeferRedirect = never;
			};
		},

		captureUpgradeRequired(details: UpgradeDetails, mode: 'deferred' | 'blocking'): void {
			const current = details.currentVersion ?? 'unknown';
			const minimum = details.minSupportedVersion ?? 'unknown';
			const key = [mode, current, minimum, state.downloadPageUrl].join('|');
			if (key === lastReportKey) return;
			lastReportKey = key;
			reportMessage('Desktop upgrade required', {
				level: 'warning',
				tags: { feature: 'desktop_upgrade_required', mode, request_id: details.requestId ?? 'unknown' },
				extra: { current_version: current, min_supported_version: minimum, download_page_url: state.downloadPageUrl }
			});
		},

		requestUpgradeRedirect(details: UpgradeDetails = {}): void {
			try {
				state.downloadPageUrl = normalizeDownloadPageUrl(details.downloadPageUrl);
			} catch (error) {
				reportException(error, {
					tags: { feature: 'desktop_upgrade_required', action: 'normalize_download_page_url' },
					extra: { download_page_url: details.downloadPageUrl }
				});
				state.downloadPageUrl = DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL;
			}
			state.checkFailed = false;
			state.downloadOpenFailed = false;
			if (store.shouldDeferRedirect()) {
				state.pendingRedirect = true;
				store.captureUpgradeRequired(details, 'deferred');
				return;
			}
			state.pendingRedirect = false;
			store.captureUpgradeRequired(details, 'blocking');
			store.navigateToUpgrade();
		},

		promotePendingRedirect(): void {
			if (!state.pendingRedirect) return;
			state.pendingRedirect = false;
			state.checkFailed = false;
			store.navigateToUpgrade();
		},

		navigateToUpgrade(): void {
			void goto(DESKTOP_UPGRADE_ROUTE);
		},

		async installUpdate(): Promise<void> {
			if (state.checking) return;
			state.checking = true;
			state.checkFailed = false;
			state.noUpdateAvailable = false;
			state.installedNeedsRestart = false;
			state.downloadProgress = null;
			try {
				const started = await runUpdateCheck({
					required: true,
					onDownloadProgress: (fraction) => {
						state.downloadProgress = fraction;
					},
					onNoUpdateAvailable: () => {
						state.noUpdateAvailable = true;
					},
					onInstalledNeedsRestart: () => {
						state.installedNeedsRestart = true;
					}
				});
				if (!started && !state.noUpdateAvailable) state.checkFailed = true;
			} catch (error) {
				state.checkFailed = true;
				reportException(error, { tags: { feature: 'desktop_upgrade_required' } });
			} finally {
				state.checking = false;
				state.downloadProgress = null;
			}
		},

		async openDownloadPage(): Promise<void> {
			if (state.downloadOpening) return;
			state.downloadOpening = true;
			state.downloadOpenFailed = false;
			try {
				await desktopBridge.openExternalUrl(state.downloadPageUrl);
			} catch (error) {
				state.downloadOpenFailed = true;
				reportException(error, {
					tags: { feature: 'desktop_upgrade_required', action: 'open_download_page' },
					extra: { download_page_url: state.downloadPageUrl }
				});
			} finally {
				state.downloadOpening = false;
			}
		}
	};
	return store;
}

export const desktopUpgradeStore = createDesktopUpgradeStore();
