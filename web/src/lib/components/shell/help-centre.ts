// The help centre's address for the sidebar link.
import { isDesktopHost, getApiBaseUrl } from '$lib/env';
import { buildSettings } from '$lib/settings';

export const HELP_CENTRE_PATHS = { fr: '/fr/aide/', en: '/en/help/' } as const;

export interface HelpCentreBase {
	desktop: boolean;
	/** The API origin in the desktop window, the page's origin in a browser. */
	base: string;
	/** The product's web domain (a host, with its port when it has one). */
	webDomain: string;
}

function currentBase(): HelpCentreBase {
	const desktop = isDesktopHost();
	return {
		desktop,
		base: desktop ? getApiBaseUrl() : typeof window === 'undefined' ? '' : window.location.origin,
		webDomain: buildSettings.webDomain
	};
}

function onProductDomain(url: URL, webDomain: string): boolean {
	const domain = webDomain.toLowerCase();
	const host = url.host.toLowerCase();
	return host === domain || host.endsWith(`.${domain}`);
}

/** The absolute help-centre address for "en" or "fr" (any other value gets the English page). */
export function helpCentreUrl(locale: string, where: HelpCentreBase = currentBase()): string {
	if (!where.base) throw new Error('The public help origin is not configured.');
	const path = locale === 'fr' ? HELP_CENTRE_PATHS.fr : HELP_CENTRE_PATHS.en;
	let url: URL;
	try {
		url = new URL(path, where.base);
	} catch {
		throw new Error('The public help origin is not configured.');
	}
	if (where.desktop && (url.protocol !== 'https:' || url.username || url.password || !onProductDomain(url, where.webDomain)))
		throw new Error('The public help origin must be an HTTPS Nuvra host.');
	return url.href;
}
