// Settings compiled into the front end (see build-settings.ts).
import type { BuildSettings } from '../../build-settings';

declare const __NUVRA_BUILD__: BuildSettings;

export const buildSettings: Readonly<BuildSettings> = Object.freeze({ ...__NUVRA_BUILD__ });

/** Whether an address is on the service's web domain or one of its subdomains; a domain
 * written with a port (the local service, localhost:8443) is compared with the port. */
export function isOnWebDomain(url: URL): boolean {
	const domain = buildSettings.webDomain.toLowerCase();
	const host = domain.includes(':') ? url.host.toLowerCase() : url.hostname.toLowerCase();
	return host === domain || host.endsWith(`.${domain}`);
}
