// The deployment settings of a build: config/deployment/<name>.json with the build
// environment's overrides and secrets applied. The front end's build and the executable's
// build both read them here, so the page and the host can never be built against two
// different services. An unknown name, a missing setting or a malformed one stops the build.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DEPLOYMENT_DIR = fileURLToPath(new URL('../../config/deployment/', import.meta.url));

// Text settings every deployment file must hold (an empty text switches the feature off
// where that is allowed: no CDN, no error reporting).
export const DEPLOYMENT_STRINGS = [
  'name',
  'apiOrigin',
  'webDomain',
  'cdnDomain',
  'objectStorageHost',
  'errorIngestDomain',
  'errorReportingDsn',
  'errorReportingEnvironment',
  'updaterEndpoint',
  'updaterPubkey',
  'googleClientId',
  'supportEmail',
  'authors',
  'downloadPageUrl',
  'releaseBaseUrl',
];

// NUVRA_DEPLOYMENT_UPDATER_PUBKEY for updaterPubkey, and so on.
export function overrideVariable(key) {
  return `NUVRA_DEPLOYMENT_${key.replace(/([a-z0-9])([A-Z])/g, '$1_$2').toUpperCase()}`;
}

export function deploymentNames(dir = DEPLOYMENT_DIR) {
  return fs
    .readdirSync(dir)
    .filter((f) => f.endsWith('.json'))
    .map((f) => f.slice(0, -5))
    .sort();
}

// The resolved settings of the deployment called name.
export function loadDeployment(name, { env = process.env, dir = DEPLOYMENT_DIR } = {}) {
  const known = deploymentNames(dir);
  if (typeof name !== 'string' || !known.includes(name)) {
    throw new Error(`deployment "${name}" does not exist (config/deployment/ holds ${known.join(', ')})`);
  }
  const file = path.join(dir, `${name}.json`);
  let parsed;
  try {
    parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`config/deployment/${name}.json: ${error.message}`);
  }
  if (parsed.name !== name) throw new Error(`config/deployment/${name}.json: "name" must be "${name}"`);
  return resolveDeployment(parsed, env);
}

// Overrides and secrets applied to one parsed deployment file. Secrets come only from the
// environment; an unset one is empty (the feature that needs it stays off).
export function resolveDeployment(deployment, env) {
  const out = {};
  for (const key of DEPLOYMENT_STRINGS) {
    const value = env[overrideVariable(key)] ?? deployment[key];
    if (typeof value !== 'string') throw new Error(`deployment: "${key}" must be a string`);
    out[key] = value;
  }
  const approved = deployment.approvedApiOrigins;
  if (!Array.isArray(approved) || approved.some((o) => typeof o !== 'string')) {
    throw new Error('deployment: "approvedApiOrigins" must be a list of strings');
  }
  out.approvedApiOrigins =
    env.NUVRA_DEPLOYMENT_APPROVED_API_ORIGINS !== undefined
      ? env.NUVRA_DEPLOYMENT_APPROVED_API_ORIGINS.split(/\s+/).filter(Boolean)
      : approved;
  out.secrets = {};
  for (const [name, variable] of Object.entries(deployment.secretsFromEnvironment ?? {})) {
    out.secrets[name] = env[variable] ?? '';
  }
  const api = parseUrl(out.apiOrigin, 'apiOrigin');
  if (api.protocol !== 'https:' && !isLoopback(api.hostname)) throw new Error('deployment: "apiOrigin" must be https');
  out.apiHost = api.host;
  for (const key of ['downloadPageUrl', 'releaseBaseUrl']) {
    // The boot page embeds these in an inline script: plain https URL characters only.
    if (parseUrl(out[key], key).protocol !== 'https:' || !/^[A-Za-z0-9:/._~%-]+$/.test(out[key])) {
      throw new Error(`deployment: "${key}" must be a plain https URL, got ${JSON.stringify(out[key])}`);
    }
  }
  out.googleEndpoints = googleEndpoints(deployment.googleEndpoints, out.name);
  checkErrorReporting(out);
  return out;
}

// Where Google sign-in goes: Google's own endpoints unless the deployment names others (the
// development deployment names the local service's stand-in). A production build never
// does, so no setting can send its sign-in elsewhere.
export const GOOGLE_ENDPOINT_KEYS = ['issuer', 'authorization', 'token', 'jwks'];
function googleEndpoints(value, name) {
  if (value === undefined) return null;
  if (name === 'production') throw new Error('deployment: "googleEndpoints" is for development and test deployments only');
  if (!value || typeof value !== 'object' || Object.keys(value).some((k) => !GOOGLE_ENDPOINT_KEYS.includes(k))) {
    throw new Error(`deployment: "googleEndpoints" must be an object with ${GOOGLE_ENDPOINT_KEYS.join(', ')}`);
  }
  const out = {};
  for (const key of GOOGLE_ENDPOINT_KEYS) {
    if (typeof value[key] !== 'string' || parseUrl(value[key], `googleEndpoints.${key}`).protocol !== 'https:') {
      throw new Error(`deployment: "googleEndpoints.${key}" must be an https URL`);
    }
    out[key] = value[key];
  }
  return out;
}

// The page reports to the DSN's host, which the security policy must let it reach: the
// policy allows the subdomains of errorIngestDomain.
function checkErrorReporting(d) {
  if (d.errorReportingDsn === '') return;
  let dsn;
  try {
    dsn = new URL(d.errorReportingDsn);
  } catch {
    dsn = null;
  }
  if (
    !dsn ||
    dsn.protocol !== 'https:' ||
    !/^[0-9a-f]{32}$/.test(dsn.username) ||
    dsn.password !== '' ||
    !/^\/\d+$/.test(dsn.pathname) ||
    dsn.search !== '' ||
    dsn.hash !== ''
  ) {
    throw new Error('deployment: "errorReportingDsn" must be https://<32 hex digits>@<ingest host>/<project number>');
  }
  if (d.errorIngestDomain === '' || !dsn.hostname.endsWith(`.${d.errorIngestDomain}`)) {
    throw new Error(
      `deployment: the error-reporting host ${dsn.hostname} is not a subdomain of "errorIngestDomain" (${d.errorIngestDomain || 'empty'}), so the page could not reach it`,
    );
  }
  if (d.errorReportingEnvironment === '') {
    throw new Error('deployment: "errorReportingDsn" is set but "errorReportingEnvironment" is empty');
  }
}

// What stops a deployment from being released to users, as "setting: why" lines: a host under
// a name reserved for examples and tests (RFC 2606/6761), or the updater key committed as a
// placeholder, whose secret nobody holds (no update could ever be installed). A deployment
// whose service is on this machine (local-release, for trying a release build against the
// local service) is exempt: it never reaches users.
export const PLACEHOLDER_UPDATER_PUBKEYS = [
  'dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDZGQzIyNDA0NEUzNEUxNQpSV1FWVHVORVFDTDhScFQydEVUVE5OYWtKcStDNS9JdVlBd1ZXU08zT2dDZkMvWkVlMmcrOHhsVAo=',
];
const RESERVED_HOST = /(^|\.)(example|test|invalid|localhost|example\.com|example\.net|example\.org)\.?$/i;

export function releaseProblems(d) {
  if (isLoopback(new URL(d.apiOrigin).hostname)) return [];
  const problems = [];
  const texts = { ...Object.fromEntries(DEPLOYMENT_STRINGS.map((k) => [k, d[k]])), approvedApiOrigins: d.approvedApiOrigins.join(' ') };
  for (const [key, value] of Object.entries(texts)) {
    if (key === 'updaterPubkey' || key === 'name' || key === 'errorReportingEnvironment') continue;
    const reserved = String(value)
      .split(/[\s<>]+/)
      .map(hostOf)
      .find((host) => host && RESERVED_HOST.test(host));
    if (reserved) problems.push(`${key}: ${reserved} is a reserved example host, not a real service`);
  }
  if (PLACEHOLDER_UPDATER_PUBKEYS.includes(d.updaterPubkey)) {
    problems.push(`updaterPubkey: the placeholder key, whose secret nobody holds (set ${overrideVariable('updaterPubkey')})`);
  }
  return problems;
}

export function assertReleasable(d) {
  const problems = releaseProblems(d);
  if (problems.length) throw new Error(`deployment "${d.name}" cannot be released:\n  ${problems.join('\n  ')}`);
}

// The host a setting's text names: of a URL, an e-mail address, or a bare host[:port].
function hostOf(text) {
  if (!text) return '';
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    try {
      return new URL(text).hostname;
    } catch {
      return text;
    }
  }
  const at = text.lastIndexOf('@');
  return (at >= 0 ? text.slice(at + 1) : text).replace(/:\d+$/, '');
}

function isLoopback(host) {
  return host === 'localhost' || host === '127.0.0.1' || host === '[::1]';
}

function parseUrl(text, what) {
  try {
    return new URL(text);
  } catch {
    throw new Error(`deployment: "${what}" is not a URL: "${text}"`);
  }
}
