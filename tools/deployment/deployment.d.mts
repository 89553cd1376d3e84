export interface Deployment {
	name: string;
	apiOrigin: string;
	apiHost: string;
	approvedApiOrigins: string[];
	webDomain: string;
	cdnDomain: string;
	objectStorageHost: string;
	errorIngestDomain: string;
	errorReportingDsn: string;
	errorReportingEnvironment: string;
	updaterEndpoint: string;
	updaterPubkey: string;
	googleClientId: string;
	supportEmail: string;
	authors: string;
	downloadPageUrl: string;
	releaseBaseUrl: string;
	secrets: Record<string, string>;
}
export const DEPLOYMENT_DIR: string;
export const DEPLOYMENT_STRINGS: string[];
export function overrideVariable(key: string): string;
export function deploymentNames(dir?: string): string[];
export function loadDeployment(name: string, options?: { env?: Record<string, string | undefined>; dir?: string }): Deployment;
export function resolveDeployment(deployment: Record<string, unknown>, env: Record<string, string | undefined>): Deployment;
