// Build-time settings of the front end: the application version from the configuration
// document the executable is built from, and the deployment's origins and addresses from
// the deployment settings the executable's build reads too (tools/deployment). The
// deployment is NUVRA_DEPLOYMENT (default "dev", as for the native build); an unknown name
// or a missing setting stops the build.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { loadDeployment } from '../tools/deployment/deployment.mjs';

export interface BuildSettings {
	appVersion: string;
	apiOrigin: string;
	webDomain: string;
	downloadPageUrl: string;
	releaseBaseUrl: string;
	supportEmail: string;
}

// What the build writes into /_app/env.js for error reporting (empty DSN: off).
export interface ReportingSettings {
	dsn: string;
	environment: string;
}

const repo = fileURLToPath(new URL('..', import.meta.url));

function httpsUrl(name: string, value: string): string {
	const url = new URL(value);
	// The boot page embeds this text in an inline script: keep it to plain URL characters.
	if (url.protocol !== 'https:' || !/^[A-Za-z0-9:/._~%-]+$/.test(value))
		throw new Error(`build settings: ${name} must be a plain https URL, got ${JSON.stringify(value)}`);
	return value;
}

export function loadBuildSettings(env: Record<string, string | undefined> = process.env): {
	settings: BuildSettings;
	reporting: ReportingSettings;
} {
	const conf = JSON.parse(readFileSync(`${repo}config/app.conf.json`, 'utf8')) as { version?: unknown };
	const appVersion = conf.version;
	if (typeof appVersion !== 'string' || !/^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.test(appVersion))
		throw new Error(`build settings: version ${JSON.stringify(appVersion)} is not MAJOR.MINOR.PATCH`);

	const deployment = loadDeployment(env.NUVRA_DEPLOYMENT ?? 'dev', { env });
	return {
		settings: {
			appVersion,
			apiOrigin: httpsUrl('apiOrigin', deployment.apiOrigin).replace(/\/$/, ''),
			webDomain: deployment.webDomain,
			downloadPageUrl: deployment.downloadPageUrl,
			releaseBaseUrl: deployment.releaseBaseUrl.replace(/\/$/, ''),
			supportEmail: deployment.supportEmail
		},
		reporting: { dsn: deployment.errorReportingDsn, environment: deployment.errorReportingEnvironment }
	};
}
