// Build-time settings of the front end: the application version from the configuration
// document the executable is built from, and the deployment's origins and addresses.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export interface BuildSettings {
	appVersion: string;
	apiOrigin: string;
	webDomain: string;
	downloadPageUrl: string;
	releaseBaseUrl: string;
	supportEmail: string;
}

const repo = fileURLToPath(new URL('..', import.meta.url));

// Used only while no deployment file exists (a fresh checkout of the front end alone).
const FALLBACK: Omit<BuildSettings, 'appVersion'> = {
	apiOrigin: 'https://localhost:8443',
	webDomain: 'nuvra.example',
	downloadPageUrl: 'https://nuvra.example/desktop/download/',
	releaseBaseUrl: 'https://releases.nuvra.example',
	supportEmail: 'support@nuvra.example'
};

function readJson(path: string): Record<string, unknown> | undefined {
	if (!existsSync(path)) return undefined;
	return JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
}

function httpsUrl(name: string, value: string): string {
	const url = new URL(value);
	// The boot page embeds this text in an inline script: keep it to plain URL characters.
	if (url.protocol !== 'https:' || !/^[A-Za-z0-9:/._~%-]+$/.test(value))
		throw new Error(`build settings: ${name} must be a plain https URL, got ${JSON.stringify(value)}`);
	return value;
}

export function loadBuildSettings(log: (line: string) => void = console.warn): BuildSettings {
	const conf = readJson(`${repo}config/app.conf.json`);
	let appVersion = typeof conf?.version === 'string' ? conf.version : undefined;
	if (!appVersion) {
		log('build settings: config/app.conf.json not found; the front end reports version 0.0.0');
		appVersion = '0.0.0';
	}
	if (!/^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.test(appVersion))
		throw new Error(`build settings: version ${JSON.stringify(appVersion)} is not MAJOR.MINOR.PATCH`);

	const deployment = process.env.NUVRA_DEPLOYMENT || 'dev';
	const file = readJson(`${repo}config/deployment/${deployment}.json`);
	if (!file) log(`build settings: config/deployment/${deployment}.json not found; using placeholders`);
	const pick = (key: keyof typeof FALLBACK): string => {
		const value = file?.[key];
		return typeof value === 'string' && value !== '' ? value : FALLBACK[key];
	};
	return {
		appVersion,
		apiOrigin: httpsUrl('apiOrigin', pick('apiOrigin')).replace(/\/$/, ''),
		webDomain: pick('webDomain'),
		downloadPageUrl: httpsUrl('downloadPageUrl', pick('downloadPageUrl')),
		releaseBaseUrl: httpsUrl('releaseBaseUrl', pick('releaseBaseUrl')).replace(/\/$/, ''),
		supportEmail: pick('supportEmail')
	};
}
