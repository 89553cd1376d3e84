import { buildSettings } from '$lib/settings';

/** The product's desktop download page; the boot page's watchdog panel holds the same setting. */
export const DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL: string = buildSettings.downloadPageUrl;

export type DownloadPlatform = 'macos' | 'windows' | 'linux' | 'unknown';

/** "Mac" wins over "Windows", and both over "Linux", when a user agent names several; an
 * Android phone names Linux too, but a desktop package is of no use there. */
export function detectDownloadPlatform(userAgent: string): DownloadPlatform {
	if (userAgent.includes('Mac')) return 'macos';
	if (userAgent.includes('Windows')) return 'windows';
	if (userAgent.includes('Linux') && !userAgent.includes('Android')) return 'linux';
	return 'unknown';
}

/** The package's file name, as the release publishes it (Debian's naming). */
export function debianPackageName(version: string): string {
	return `nuvra-desktop_${version}_amd64.deb`;
}

/** The installers of a version on the release host. */
export function installerUrls(releaseBaseUrl: string, version: string): { macos: string; windows: string; linux: string } {
	const base = releaseBaseUrl.replace(/\/$/, '');
	return {
		macos: `${base}/Nuvra_${version}_universal.dmg`,
		windows: `${base}/Nuvra_${version}_x64-setup.exe`,
		linux: `${base}/${debianPackageName(version)}`
	};
}
