// Resolves the application configuration document against one deployment's settings and
// writes it out as C++ constants.
import { cppString } from './cpp.mjs';

// A std::string expression holding exactly these UTF-8 bytes.
function cppText(value) {
  return `std::string(${cppString(value)}, ${Buffer.byteLength(value, 'utf8')})`;
}

const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

export { overrideVariable, resolveDeployment } from '../../deployment/deployment.mjs';

function parseUrl(text, what) {
  try {
    return new URL(text);
  } catch {
    throw new Error(`${what}: "${text}" is not a URL`);
  }
}

// "${name}" placeholders filled from the deployment; a source left with an empty
// placeholder is dropped (the dev deployment has no CDN, for instance).
function fill(template, deployment) {
  let empty = false;
  const text = template.replace(/\$\{([A-Za-z]+)\}/g, (_, name) => {
    const value = deployment[name];
    if (typeof value !== 'string') throw new Error(`unknown placeholder \${${name}} in "${template}"`);
    if (value === '') empty = true;
    return value;
  });
  return empty ? null : text;
}

export function resolveConfig(document, deployment, { appOrigin = 'nuvra://localhost' } = {}) {
  const windows = document.app?.windows;
  if (!Array.isArray(windows) || windows.length !== 1) throw new Error('app.windows must hold exactly one window');
  const w = windows[0];
  const csp = [];
  for (const [name, sources] of Object.entries(document.app?.security?.csp ?? {})) {
    const list = (Array.isArray(sources) ? sources : String(sources).split(/\s+/))
      .map((s) => fill(s, deployment))
      .filter((s) => s !== null);
    csp.push({ name, sources: [...new Set(list)] });
  }
  const updater = document.plugins?.updater ?? {};
  const origin = parseUrl(appOrigin, 'app origin');
  const config = {
    productName: document.productName,
    version: document.version,
    identifier: document.identifier,
    package: {
      name: document.productName,
      version: document.version,
      description: document.package?.description,
      packageName: document.package?.name,
      authors: deployment.authors,
    },
    appScheme: origin.protocol.replace(/:$/, ''),
    appHost: origin.host,
    window: {
      label: 'main',
      url: 'index.html',
      title: w.title,
      width: w.width,
      height: w.height,
      minWidth: w.minWidth,
      minHeight: w.minHeight,
      resizable: w.resizable ?? true,
      fullscreen: w.fullscreen ?? false,
    },
    csp,
    updater: {
      endpoints: (updater.endpoints ?? []).map((e) => fill(e, deployment) ?? ''),
      pubkey: fill(updater.pubkey ?? '', deployment) ?? '',
    },
    frontendDist: document.build?.frontendDist,
    devUrl: document.build?.devUrl,
    icons: document.bundle?.icon ?? [],
    capabilities: document.app?.security?.capabilities ?? [],
    deployment: {
      name: deployment.name,
      apiOrigin: deployment.apiOrigin,
      approvedApiOrigins: deployment.approvedApiOrigins,
      webDomain: deployment.webDomain,
      googleClientId: deployment.googleClientId,
      googleClientSecret: deployment.secrets.googleClientSecret ?? '',
      googleEndpoints: deployment.googleEndpoints ?? null,
      supportEmail: deployment.supportEmail,
      errorReportingDsn: deployment.errorReportingDsn,
      errorReportingEnvironment: deployment.errorReportingEnvironment,
    },
  };
  const problems = validateConfig(config);
  if (problems.length) throw new Error(`invalid configuration:\n  ${problems.join('\n  ')}`);
  return config;
}

// The same rules the executable checks at start-up, so a bad document fails the build first.
export function validateConfig(c) {
  const problems = [];
  const str = (v) => typeof v === 'string' && v.length > 0;
  if (!str(c.productName)) problems.push('productName is missing');
  if (!SEMVER.test(c.version ?? '')) problems.push(`version "${c.version}" is not MAJOR.MINOR.PATCH`);
  if (!/^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(c.identifier ?? ''))
    problems.push(`identifier "${c.identifier}" is not a reverse domain name`);
  try {
    const dev = new URL(c.devUrl);
    if (dev.protocol !== 'http:' && dev.protocol !== 'https:') problems.push(`devUrl "${c.devUrl}" is not http(s)`);
  } catch {
    problems.push(`devUrl "${c.devUrl}" is not a URL`);
  }
  const w = c.window;
  for (const k of ['width', 'height', 'minWidth', 'minHeight']) {
    if (!Number.isInteger(w[k]) || w[k] <= 0) problems.push(`window ${k} must be a positive integer`);
  }
  if (w.minWidth > w.width || w.minHeight > w.height) problems.push('window minimum size exceeds its size');
  if (!str(w.title)) problems.push('window title is missing');
  if (!c.csp.length) problems.push('the content security policy is empty');
  if (!c.csp.some((d) => d.name === 'script-src')) problems.push('the content security policy has no script-src');
  for (const d of c.csp) {
    if (!/^[a-z-]+$/.test(d.name)) problems.push(`"${d.name}" is not a directive name`);
    for (const s of d.sources) if (/[;,\s]/.test(s) || s === '') problems.push(`source "${s}" of ${d.name} is malformed`);
  }
  if (c.updater.endpoints.length !== 1) problems.push('the updater needs exactly one endpoint');
  for (const e of c.updater.endpoints) {
    let u = null;
    try {
      u = new URL(e);
    } catch {
      problems.push(`updater endpoint "${e}" is not a URL`);
    }
    if (u && u.protocol !== 'https:') problems.push(`updater endpoint "${e}" is not https`);
    if (u && !u.pathname.endsWith('/latest.json')) problems.push(`updater endpoint "${e}" does not end in /latest.json`);
    if (/[{}$]/.test(e)) problems.push(`updater endpoint "${e}" holds a placeholder`);
  }
  const key = minisignKeyProblem(c.updater.pubkey);
  if (key) problems.push(key);
  for (const o of c.deployment.approvedApiOrigins) {
    try {
      const u = new URL(o);
      if (u.origin !== o) problems.push(`approved API origin "${o}" is not an origin`);
    } catch {
      problems.push(`approved API origin "${o}" is not a URL`);
    }
  }
  return problems;
}

// 152 base64 characters decoding to "untrusted comment: …\n<base64 of 'Ed' + 8-byte id + 32-byte key>".
function minisignKeyProblem(pubkey) {
  if (!/^[A-Za-z0-9+/]{150}[A-Za-z0-9+/=]{2}$/.test(pubkey ?? '')) return 'updater pubkey is not 152 base64 characters';
  const lines = Buffer.from(pubkey, 'base64')
    .toString('utf8')
    .split('\n')
    .filter((l) => l !== '');
  if (lines.length !== 2 || !lines[0].startsWith('untrusted comment:'))
    return 'updater pubkey does not decode to a minisign public-key file';
  const raw = Buffer.from(lines[1], 'base64');
  if (raw.length !== 42 || raw[0] !== 0x45 || raw[1] !== 0x64) return 'updater pubkey holds no Ed25519 minisign key';
  return null;
}

function strings(list) {
  return list.length ? `{ ${list.map(cppText).join(', ')} }` : '{}';
}

export function renderConfigCpp(c, { source }) {
  const v = cppText;
  const csp = c.csp.map((d) => `        { ${v(d.name)}, ${strings(d.sources)} },`).join('\n');
  return `// Generated by tools/assets from ${source}. Do not edit.
#include "host/app_config.hpp"

namespace nuvra::host {

AppConfig compiled_app_config()
{
    AppConfig c;
    c.product_name = ${v(c.productName)};
    c.version = ${v(c.version)};
    c.identifier = ${v(c.identifier)};
    c.package = {
        .name = ${v(c.package.name)},
        .version = ${v(c.package.version)},
        .description = ${v(c.package.description ?? '')},
        .package_name = ${v(c.package.packageName ?? '')},
        .authors = ${v(c.package.authors ?? '')},
    };
    c.app_scheme = ${v(c.appScheme)};
    c.app_host = ${v(c.appHost)};
    c.window = {
        .label = ${v(c.window.label)},
        .url = ${v(c.window.url)},
        .title = ${v(c.window.title)},
        .width = ${c.window.width},
        .height = ${c.window.height},
        .min_width = ${c.window.minWidth},
        .min_height = ${c.window.minHeight},
        .resizable = ${c.window.resizable},
        .fullscreen = ${c.window.fullscreen},
    };
    c.csp = {
${csp}
    };
    c.updater.endpoints = ${strings(c.updater.endpoints)};
    c.updater.pubkey = ${v(c.updater.pubkey)};
    c.frontend_dist = ${v(c.frontendDist ?? '')};
    c.dev_url = ${v(c.devUrl ?? '')};
    c.icons = ${strings(c.icons)};
    c.capabilities = ${strings(c.capabilities)};
    c.deployment.name = ${v(c.deployment.name)};
    c.deployment.api_origin = ${v(c.deployment.apiOrigin)};
    c.deployment.approved_api_origins = ${strings(c.deployment.approvedApiOrigins)};
    c.deployment.web_domain = ${v(c.deployment.webDomain)};
    c.deployment.google_client_id = ${v(c.deployment.googleClientId)};
    c.deployment.google_client_secret = ${v(c.deployment.googleClientSecret)};
    c.deployment.google_endpoints = ${c.deployment.googleEndpoints ? `{ ${['issuer', 'authorization', 'token', 'jwks'].map((k) => v(c.deployment.googleEndpoints[k])).join(', ')} }` : '{}'};
    c.deployment.support_email = ${v(c.deployment.supportEmail)};
    c.deployment.error_reporting_dsn = ${v(c.deployment.errorReportingDsn)};
    c.deployment.error_reporting_environment = ${v(c.deployment.errorReportingEnvironment)};
    return c;
}

}
`;
}
