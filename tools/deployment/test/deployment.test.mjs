// Tests of the deployment settings reader (node --test tools/deployment/test/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DEPLOYMENT_DIR, DEPLOYMENT_STRINGS, assertReleasable, deploymentNames, loadDeployment, releaseProblems } from '../deployment.mjs';

const production = JSON.parse(fs.readFileSync(path.join(DEPLOYMENT_DIR, 'production.json'), 'utf8'));
const DSN = 'https://0123456789abcdef0123456789abcdef@o42.ingest.de.errors.example/7';

// A deployment folder holding one file "prod-like" made from production.json with changes.
function folderWith(change, name = 'prod-like') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-deployment-'));
  const settings = { ...production, name };
  change(settings);
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(settings));
  return dir;
}

test('the repository holds dev, local-release and production, each with every setting', () => {
  assert.deepEqual(deploymentNames(), ['dev', 'local-release', 'production']);
  for (const name of deploymentNames()) {
    const d = loadDeployment(name, { env: {} });
    assert.equal(d.name, name);
    for (const key of DEPLOYMENT_STRINGS) assert.equal(typeof d[key], 'string', `${name}: ${key}`);
  }
  assert.equal(loadDeployment('production', { env: {} }).errorReportingEnvironment, 'prod');
});

test('a wrong or missing deployment name stops the build', () => {
  for (const name of ['prodution', 'Production', '', '../dev', 'dev.json', undefined]) {
    assert.throws(
      () => loadDeployment(name, { env: {} }),
      /does not exist \(config\/deployment\/ holds dev, local-release, production\)/,
      String(name),
    );
  }
});

test('a missing or mistyped setting stops the build instead of falling back', () => {
  const cases = [
    [(d) => delete d.webDomain, /"webDomain" must be a string/],
    [(d) => delete d.errorReportingEnvironment, /"errorReportingEnvironment" must be a string/],
    [(d) => (d.apiOrigin = 42), /"apiOrigin" must be a string/],
    [(d) => (d.apiOrigin = 'http://api.nuvra.example'), /"apiOrigin" must be https/],
    [(d) => (d.downloadPageUrl = 'https://nuvra.example/a"b'), /"downloadPageUrl" must be a plain https URL/],
    [(d) => (d.approvedApiOrigins = 'https://api.nuvra.example'), /"approvedApiOrigins" must be a list/],
    [(d) => (d.name = 'production'), /"name" must be "prod-like"/],
  ];
  for (const [change, message] of cases) {
    const dir = folderWith(change);
    assert.throws(() => loadDeployment('prod-like', { env: {}, dir }), message, String(change));
    fs.rmSync(dir, { recursive: true });
  }
});

test('error reporting: a DSN the page could not reach or tag stops the build', () => {
  const cases = [
    ['', {}, null],
    [DSN, {}, null],
    [DSN.replace('https:', 'http:'), {}, /must be https:\/\/<32 hex digits>/],
    [DSN.replace('0123456789abcdef0123456789abcdef', 'short'), {}, /must be https:\/\/<32 hex digits>/],
    [DSN.replace('/7', '/seven'), {}, /must be https:\/\/<32 hex digits>/],
    [
      DSN.replace('o42.ingest.de.errors.example', 'o42.ingest.us.errors.example'),
      {},
      /not a subdomain of "errorIngestDomain" \(ingest.de.errors.example\)/,
    ],
    [DSN.replace('o42.ingest.de.errors.example', 'ingest.de.errors.example'), {}, /not a subdomain/],
    [DSN, { errorReportingEnvironment: '' }, /"errorReportingEnvironment" is empty/],
    [DSN, { errorIngestDomain: '' }, /not a subdomain of "errorIngestDomain" \(empty\)/],
  ];
  for (const [dsn, more, message] of cases) {
    const dir = folderWith((d) => Object.assign(d, { errorReportingDsn: dsn }, more));
    if (message) assert.throws(() => loadDeployment('prod-like', { env: {}, dir }), message, dsn);
    else assert.equal(loadDeployment('prod-like', { env: {}, dir }).errorReportingDsn, dsn);
    fs.rmSync(dir, { recursive: true });
  }
});

test('the build environment overrides settings and supplies secrets, checked the same way', () => {
  const env = { NUVRA_DEPLOYMENT_ERROR_REPORTING_DSN: DSN, NUVRA_GOOGLE_CLIENT_SECRET: 's3cret' };
  const d = loadDeployment('production', { env });
  assert.equal(d.errorReportingDsn, DSN);
  assert.equal(d.secrets.googleClientSecret, 's3cret');
  assert.throws(
    () => loadDeployment('production', { env: { NUVRA_DEPLOYMENT_ERROR_REPORTING_DSN: 'https://x@elsewhere.example/1' } }),
    /errorReportingDsn/,
  );
  assert.equal(loadDeployment('production', { env: {} }).secrets.googleClientSecret, '');
});

test("Google endpoints: Google's own in production; a development deployment may name https ones, all four", () => {
  assert.equal(loadDeployment('production', { env: {} }).googleEndpoints, null);
  assert.equal(loadDeployment('dev', { env: {} }).googleEndpoints.jwks, 'https://localhost:8443/__idp/jwks');
  const endpoints = {
    issuer: 'https://localhost:9/__idp',
    authorization: 'https://localhost:9/a',
    token: 'https://localhost:9/t',
    jwks: 'https://localhost:9/k',
  };
  assert.deepEqual(
    loadDeployment('staging', {
      env: {},
      dir: folderWith((s) => {
        s.googleEndpoints = endpoints;
      }, 'staging'),
    }).googleEndpoints,
    endpoints,
  );
  const refused = [
    ['production', { ...endpoints }, /development and test deployments only/],
    ['staging', { ...endpoints, token: 'http://localhost:9/t' }, /googleEndpoints.token" must be an https URL/],
    ['staging', { issuer: endpoints.issuer }, /googleEndpoints.authorization" must be an https URL/],
    ['staging', { ...endpoints, extra: 'x' }, /must be an object with/],
  ];
  for (const [name, value, message] of refused) {
    assert.throws(
      () =>
        loadDeployment(name, {
          env: {},
          dir: folderWith((s) => {
            s.googleEndpoints = value;
          }, name),
        }),
      message,
    );
  }
});

test('a release refuses reserved example hosts and the placeholder updater key, naming each setting; the local release is exempt', () => {
  const problems = releaseProblems(loadDeployment('production', { env: {} }));
  const named = problems.map((p) => p.split(':')[0]);
  for (const key of [
    'apiOrigin',
    'approvedApiOrigins',
    'webDomain',
    'cdnDomain',
    'objectStorageHost',
    'errorIngestDomain',
    'updaterEndpoint',
    'googleClientId',
    'supportEmail',
    'authors',
    'downloadPageUrl',
    'releaseBaseUrl',
    'updaterPubkey',
  ]) {
    assert.ok(named.includes(key), `${key} is named: ${problems.join(' | ')}`);
  }
  assert.throws(
    () => assertReleasable(loadDeployment('production', { env: {} })),
    /"production" cannot be released:\n {2}apiOrigin: api\.nuvra\.example/,
  );
  assert.deepEqual(releaseProblems(loadDeployment('local-release', { env: {} })), []);

  // Real settings everywhere: releasable. One reserved name left: that one setting is named.
  const real = {
    NUVRA_DEPLOYMENT_API_ORIGIN: 'https://api.nuvra.eu',
    NUVRA_DEPLOYMENT_APPROVED_API_ORIGINS: 'https://api.nuvra.eu',
    NUVRA_DEPLOYMENT_WEB_DOMAIN: 'nuvra.eu',
    NUVRA_DEPLOYMENT_CDN_DOMAIN: '',
    NUVRA_DEPLOYMENT_OBJECT_STORAGE_HOST: 's3.eu-west-3.amazonaws.com',
    NUVRA_DEPLOYMENT_ERROR_INGEST_DOMAIN: '',
    NUVRA_DEPLOYMENT_UPDATER_ENDPOINT: 'https://releases.nuvra.eu/desktop/latest.json',
    NUVRA_DEPLOYMENT_UPDATER_PUBKEY: 'dW50cnVzdGVkIGNvbW1lbnQ6IHJlYWwga2V5Cg==',
    NUVRA_DEPLOYMENT_GOOGLE_CLIENT_ID: '1-x.apps.googleusercontent.com',
    NUVRA_DEPLOYMENT_SUPPORT_EMAIL: 'support@nuvra.eu',
    NUVRA_DEPLOYMENT_AUTHORS: 'Nuvra <support@nuvra.eu>',
    NUVRA_DEPLOYMENT_DOWNLOAD_PAGE_URL: 'https://nuvra.eu/desktop/download/',
    NUVRA_DEPLOYMENT_RELEASE_BASE_URL: 'https://releases.nuvra.eu',
  };
  assert.deepEqual(releaseProblems(loadDeployment('production', { env: real })), []);
  for (const [variable, value, key] of [
    ['NUVRA_DEPLOYMENT_CDN_DOMAIN', 'cdn.example.com', 'cdnDomain'],
    ['NUVRA_DEPLOYMENT_SUPPORT_EMAIL', 'help@nuvra.test', 'supportEmail'],
    ['NUVRA_DEPLOYMENT_OBJECT_STORAGE_HOST', 'storage.invalid:9000', 'objectStorageHost'],
  ]) {
    const left = releaseProblems(loadDeployment('production', { env: { ...real, [variable]: value } }));
    assert.deepEqual(
      left.map((p) => p.split(':')[0]),
      [key],
      variable,
    );
  }
});
