import { DESKTOP_APP_VERSION } from '$lib/env';
import { DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL, fetchDesktopVersionPolicy } from '$lib/desktop/version-policy';
import type { PageLoad } from './$types';

// The versions for the caption and the address named when opening the download page fails;
// the live state is desktopUpgradeStore.
export const load: PageLoad = async () => {
	const policy = await fetchDesktopVersionPolicy();
	return {
		currentVersion: DESKTOP_APP_VERSION,
		minSupportedVersion: policy?.minSupportedVersion ?? null,
		downloadPageUrl: policy?.downloadPageUrl ?? DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL
	};
};
