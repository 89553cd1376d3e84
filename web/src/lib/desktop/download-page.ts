import { buildSettings } from '$lib/settings';

/** The product's desktop download page; the boot page's watchdog panel holds the same setting. */
export const DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL: string = buildSettings.downloadPageUrl;

export type DownloadPlatform = 'macos' | 'windows' | 'unknown';

/** "Mac" wins over "Windows" when a user agent names both. */
export function detectDownloadPlatform(userAgent: string): DownloadPlatform {
	if (userAgent.includes('Mac')) return 'macos';
	if (userAgent.includes('Windows')) return 'windows';
	return 'unknown';
}

/** The installers of a version on the release host. */
export function installerUrls(releaseBaseUrl: string, version: string): { macos: string; windows: string } {
	const base = releaseBaseUrl.replace(/\/$/, '');
	return { macos: `${base}/Nuvra_${version}_universal.dmg`, windows: `${base}/Nuvra_${version}_x64-setup.exe` };
}
