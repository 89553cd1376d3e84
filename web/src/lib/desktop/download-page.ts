import { buildSettings } from '$lib/settings';

/** The product's desktop download page; the boot page's watchdog panel holds the same setting. */
export const DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL: string = buildSettings.downloadPageUrl;
