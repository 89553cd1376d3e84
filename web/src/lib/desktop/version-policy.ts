// The service's desktop version floor: read, compared, and turned into the upgrade route.
import { DESKTOP_APP_VERSION, getApiBaseUrl, isDesktopHost } from '$lib/env';
import { buildSettings, isOnWebDomain } from '$lib/settings';

export const VERSION_POLICY_PATH = '/api/desktop/version-policy/';
export const VERSION_POLICY_TIMEOUT_MS = 2500;
export const DESKTOP_UPGRADE_ROUTE = '/desktop-upgrade';
export const DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL = buildSettings.downloadPageUrl;

export interface DesktopVersionPolicy {
	minSupportedVersion: string;
	downloadPageUrl: string;
}

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

export class DesktopVersionFormatError extends Error {
	constructor(value: unknown) {
		super(`Version desktop invalide (format attendu MAJOR.MINOR.PATCH) : ${String(value)}`);
		this.name = 'DesktopVersionFormatError';
	}
}

function parts(value: unknown): bigint[] {
	const found = typeof value === 'string' ? VERSION.exec(value) : null;
	if (!found) throw new DesktopVersionFormatError(value);
	// Numbers of any size compare exactly.
	return [BigInt(found[1]), BigInt(found[2]), BigInt(found[3])];
}

export function compareDesktopVersions(a: string, b: string): -1 | 0 | 1 {
	const pa = parts(a);
	const pb = parts(b);
	for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
	return 0;
}

export function isVersionBelow(a: string, b: string): boolean {
	return compareDesktopVersions(a, b) < 0;
}

export function normalizeDownloadPageUrl(value?: string | null): string {
	const given = value ?? '';
	let url: URL;
	try {
		url = new URL(given || DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL, DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL);
	} catch {
		throw new Error(`Invalid desktop download page URL: ${given || '<empty>'}`);
	}
	if (url.protocol !== 'https:' || url.username || url.password || !isOnWebDomain(url))
		throw new Error(`Invalid desktop download page URL: ${given || '<empty>'}`);
	return url.toString();
}

/** The policy, or null for anything else (never rejects). */
export async function fetchDesktopVersionPolicy(fetchImpl: typeof fetch = fetch): Promise<DesktopVersionPolicy | null> {
	const controller = new AbortController();
	const timer = setTimeout(() => controller.abort(), VERSION_POLICY_TIMEOUT_MS);
	try {
		const response = await fetchImpl(`${getApiBaseUrl()}${VERSION_POLICY_PATH}`, {
			headers: { Accept: 'application/json' },
			signal: controller.signal
		});
		if (!response.ok) return null;
		const body = (await response.json()) as Record<string, unknown> | null;
		if (!body || typeof body.min_supported_version !== 'string' || typeof body.download_page_url !== 'string') return null;
		return { minSupportedVersion: body.min_supported_version, downloadPageUrl: body.download_page_url };
	} catch {
		return null;
	} finally {
		clearTimeout(timer);
	}
}

let satisfied = false;

/** The upgrade route when this version is below the service's floor; null otherwise or unknown. */
export async function desktopVersionRedirect(path: string, fetchImpl?: typeof fetch): Promise<string | null> {
	if (!isDesktopHost() || path === DESKTOP_UPGRADE_ROUTE || satisfied) return null;
	const policy = await fetchDesktopVersionPolicy(fetchImpl);
	if (!policy) return null;
	try {
		if (isVersionBelow(DESKTOP_APP_VERSION, policy.minSupportedVersion)) return DESKTOP_UPGRADE_ROUTE;
	} catch {
		return null;
	}
	satisfied = true;
	return null;
}

/** Forgets a satisfied policy (tests only). */
export function resetVersionPolicyForTests(): void {
	satisfied = false;
}
