// The fake service: one HTTPS server on loopback, the request pipeline (CORS, log, faults,
// authentication, the feature modules) and the control API. The account and JSON API
// operations are checked against api/service.openapi.yaml both ways: requests that do not
// conform are refused as the service would refuse them, and an answer of ours that does not
// conform is a fault of the fake (a violation and a 500).
import { randomUUID } from 'node:crypto';
import https from 'node:https';
import { Accounts } from './accounts_state.mjs';
import { Dictations, handleDictationUpgrade } from './dictation.mjs';
import { Workspace } from './workspace_state.mjs';
import { Documents } from './documents_state.mjs';
import { Clinical } from './clinical_state.mjs';
import { Practice } from './practice_state.mjs';
import { handleControl } from './control.mjs';
import { Faults, perform } from './faults.mjs';
import { error, json, parseJson, readBody, sha256, writeReply } from './http_util.mjs';
import { ApiDescription } from './openapi.mjs';
import { Contract, answerJson, isReleaseManifest } from './contract.mjs';
import { handlers } from './operations/index.mjs';
import { handleProviderRedirect } from './operations/providers.mjs';
import { Recordings } from './recordings.mjs';
import { SessionLife } from './session_life.mjs';
import { LegacyRecordings } from './legacy_recordings.mjs';
import { Releases } from './releases.mjs';
import { StateFile } from './persistence.mjs';
import { RequestLog } from './request_log.mjs';
import { staticSite } from './static_site.mjs';
import { ensureTls } from './tls.mjs';
import { IdentityProvider } from './identity_provider.mjs';

// The desktop app's page origin; cross-origin to the API, admitted with credentials.
export const APP_ORIGIN = 'nuvra://localhost';
const CORS_ALLOW_HEADERS = [
  'accept',
  'accept-language',
  'content-type',
  'x-session-token',
  'x-desktop-version',
  'x-csrftoken',
  'idempotency-key',
  'x-client-instance-id',
  'x-password-reset-key',
];
const CORS_METHODS = 'GET, POST, PUT, PATCH, DELETE, OPTIONS';

export const DEFAULT_VERSION_POLICY = { min_supported_version: '0.0.0', download_page_url: 'https://localhost:8443/desktop/download/' };

let description;
const api = () => (description ??= new ApiDescription());

function parseCookies(header = '') {
  const cookies = {};
  for (const part of header.split(';')) {
    const at = part.indexOf('=');
    if (at <= 0) continue;
    const name = part.slice(0, at).trim();
    if (!(name in cookies)) cookies[name] = part.slice(at + 1).trim();
  }
  return cookies;
}

const isApiPath = (p) => p.startsWith('/api/') || p.startsWith('/_allauth/');
const isAllauth = (p) => p.startsWith('/_allauth/');

// Failures the pipeline itself answers, in the envelope of the path's family.
function refusal(pathname, status, code, message, errors) {
  if (isAllauth(pathname)) {
    const list = errors?.length ? errors.map((e) => ({ code, message: e.message, param: e.field })) : [{ code, message }];
    return json(status, { status, errors: list });
  }
  return json(
    status,
    errors?.length ? { code, message, errors: errors.map(({ field, message: m }) => ({ field, message: m })) } : { code, message },
  );
}

class Auth {
  constructor() {
    this.reset();
  }

  reset() {
    this.acceptAny = true; // any non-empty token, unless the control API narrows it
    this.valid = new Set();
    this.revoked = new Set();
  }

  accepts(token) {
    if (!token || this.revoked.has(token)) return false;
    return this.acceptAny || this.valid.has(token);
  }
}

const LOOPBACK_HOST = /^(localhost|127\.\d+\.\d+\.\d+|\[::1\]):\d+$/;

export async function startFakeService({
  port = 0,
  host = '127.0.0.1',
  tlsDir,
  printRequests = false,
  webRoot,
  demoPassword,
  appOrigins = [APP_ORIGIN],
  googleClientId = '',
  googleClientSecret = '',
  releaseDir = null,
  stateFile = null,
  strict = false,
}) {
  const tls = ensureTls(tlsDir);
  const recordings = new Recordings();
  const life = new SessionLife(recordings);
  const clinical = new Clinical(life);
  const service = {
    log: new RequestLog(),
    faults: new Faults(),
    recordings,
    life,
    legacyRecordings: new LegacyRecordings(),
    auth: new Auth(),
    port: 0,
    accounts: new Accounts({ demoPassword }),
    workspace: new Workspace(),
    dictations: new Dictations(),
    clinical,
    practice: new Practice(),
    documents: new Documents(clinical),
    corsOrigins: new Set(appOrigins),
    versionPolicy: { ...DEFAULT_VERSION_POLICY },
    authConfig: { googleClientId },
    idp: new IdentityProvider(),
    releases: new Releases(releaseDir),
    contract: new Contract(api, { strict }),
  };
  service.idp.configure({ clientSecret: googleClientSecret });
  service.defaults = { appOrigins: [...appOrigins], versionPolicy: { ...service.versionPolicy }, authConfig: { ...service.authConfig } };
  // A signed-out token is dead for the native upload paths too.
  service.onSignOut = (session) => {
    if (session.client === 'app') service.auth.revoked.add(session.id);
  };
  // A developer's service keeps its state between starts; a test's never has a file.
  const kept = stateFile ? new StateFile(stateFile, service) : null;
  if (kept?.load()) {
    if (demoPassword) service.accounts.setDemoPassword(demoPassword);
  } else {
    kept?.save();
  }
  const site = webRoot ? staticSite(webRoot) : null;
  const held = new Set();

  async function handle(req, res) {
    const url = new URL(req.url, 'https://fake.invalid');
    const path = url.pathname;
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    if (path === '/__control/strict') {
      // The strict mode outlives a reset, like the port: it is how the process was started.
      const data = parseJson(body);
      if (req.method === 'PUT' && data.ok && typeof data.value?.strict === 'boolean') service.contract.strict = data.value.strict;
      writeReply(res, json(200, { strict: service.contract.strict }));
      return;
    }
    if (path.startsWith('/__control/')) {
      writeReply(res, await handleControl(service, req.method, path, url.searchParams, body));
      return;
    }
    // The release host (src/releases.mjs): update files, outside the API and its log; its
    // manifest is described, and held to the document in strict mode.
    if (service.contract.strict && isReleaseManifest(path)) {
      const entry = { seq: 0, method: req.method, path };
      const problem = service.contract.checkRequest(req.method, path, { headers: req.headers, query: url.searchParams, body });
      if (problem) service.log.violate('request_contract', entry, problem);
      Contract.watch(res, (status, bytes) => {
        const answer = service.contract.checkAnswer(req.method, path, {
          status,
          json: req.method === 'HEAD' ? undefined : answerJson(bytes),
        });
        if (answer) service.log.violate('response_schema', entry, answer);
      });
    }
    if (service.releases.handle(req, res, path, held)) return;

    const requestId = randomUUID();
    const origin = req.headers.origin;
    const apiPath = isApiPath(path);
    // The presigned upload targets (both recording paths) are another origin for a page that
    // uploads by itself.
    const corsPath = apiPath || path.startsWith('/_storage/') || path.startsWith('/_legacy_storage/');
    // CORS: only the app origins are admitted, with credentials, and may read X-Request-Id.
    const corsHeaders = {};
    if (corsPath && origin !== undefined && service.corsOrigins.has(origin)) {
      Object.assign(corsHeaders, {
        'access-control-allow-origin': origin,
        'access-control-allow-credentials': 'true',
        'access-control-expose-headers': 'X-Request-Id, Content-Disposition',
        vary: 'Origin',
      });
    }
    const send = (r, reply) => writeReply(r, { ...reply, headers: { 'x-request-id': requestId, ...corsHeaders, ...reply.headers } });

    const rawHeaders = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const preflight = req.method === 'OPTIONS' && corsPath && req.headers['access-control-request-method'] !== undefined;
    const legacyRoute = preflight ? null : service.legacyRecordings.route(req.method, path);
    const recordingRoute = preflight ? null : (legacyRoute ?? service.recordings.route(req.method, path));
    const apiMatch = preflight || recordingRoute || !apiPath ? null : api().match(req.method, path);
    const route =
      recordingRoute ??
      (preflight ? { endpoint: 'preflight' } : apiMatch?.operation ? { endpoint: apiMatch.operation.operationId } : { endpoint: 'other' });
    const parsed = body.length && body.length <= 64 * 1024 ? parseJson(body) : { ok: false };
    const token = req.headers['x-session-token'];
    const entry = service.log.add({
      method: req.method,
      path,
      query: url.search,
      rawHeaders,
      bodyLength: body.length,
      bodySha256: sha256(body),
      json: parsed.ok ? parsed.value : undefined,
      endpoint: route.endpoint,
      recording: route.recording,
      token,
      origin,
      requestId,
      family: isAllauth(path) ? 'account' : undefined,
    });
    const request = { method: req.method, path, endpoint: route.endpoint, recording: route.recording };
    const violate = (code, detail) => service.log.violate(code, entry, detail);
    res.on('finish', () => {
      service.log.finish(entry, res.statusCode);
      kept?.changed();
      // Path and status only: queries are signatures and headers carry tokens.
      if (printRequests) console.log(`${req.method} ${path} ${res.statusCode}${entry.fault ? ` (fault ${entry.fault})` : ''}`);
    });
    res.on('close', () => {
      if (entry.status === undefined) entry.status = 0;
    });

    // The browser flavour's provider redirect is a form POST and its return a page of the
    // service, neither of them JSON API operations.
    const hostHeader = req.headers.host ?? '';
    const redirect = handleProviderRedirect(service, {
      method: req.method,
      path,
      query: url.searchParams,
      body,
      cookies: parseCookies(req.headers.cookie),
      selfOrigin: LOOPBACK_HOST.test(hostHeader) ? `https://${hostHeader}` : `https://localhost:${service.port}`,
    });
    if (redirect) {
      send(res, redirect);
      return;
    }

    if (path.startsWith('/__idp/')) {
      const idp = service.idp.handle({
        method: req.method,
        path,
        query: url.searchParams,
        body,
        clientId: service.authConfig.googleClientId,
      });
      send(res, idp);
      return;
    }

    if (preflight) {
      const allowed = service.corsOrigins.has(origin);
      const wanted = String(req.headers['access-control-request-headers'] ?? '')
        .split(',')
        .map((h) => h.trim().toLowerCase())
        .filter(Boolean);
      if (!allowed || wanted.some((h) => !CORS_ALLOW_HEADERS.includes(h))) {
        writeReply(res, { status: 403, text: 'Origin not allowed.', headers: { 'x-request-id': requestId } });
        return;
      }
      writeReply(res, {
        status: 204,
        headers: {
          ...corsHeaders,
          'x-request-id': requestId,
          'access-control-allow-methods': CORS_METHODS,
          'access-control-allow-headers': CORS_ALLOW_HEADERS.join(', '),
          'access-control-max-age': '600',
        },
      });
      return;
    }

    // Strict mode: what the client sent must be what the document describes. The presigned
    // upload targets are raw bytes outside it.
    const presignedTarget = route.endpoint === 'storage' || route.endpoint === 'legacy-storage';
    if (service.contract.strict && apiPath && !presignedTarget) {
      const problem = service.contract.checkRequest(req.method, path, { headers: req.headers, query: url.searchParams, body });
      if (problem) {
        violate('request_contract', problem);
        // The operations of the description refuse by themselves; the recording routes are
        // answered by hand, so they refuse here as a service holding to the document would.
        if (recordingRoute) {
          send(res, error(400, 'validation_error', problem));
          return;
        }
      }
    }

    const before = service.faults.pick(request, 'before');
    if (before) {
      entry.fault = before.id;
      if (await perform(before.action, req, res, send, held)) return;
    }

    let reply;
    if (recordingRoute) {
      const presigned = route.endpoint === 'storage' || route.endpoint === 'legacy-storage';
      // The desktop's worker sends its token and version; a page recording by itself is
      // signed in with the browser session cookie and sends the CSRF token on writes.
      const cookies = parseCookies(req.headers.cookie);
      const browserSession = token === undefined ? service.accounts.session(cookies.sessionid) : undefined;
      const browserCaller = browserSession?.client === 'browser' && service.accounts.userOf(browserSession) !== undefined;
      if (!presigned && token === undefined && browserCaller) {
        if (req.method !== 'GET' && (!cookies.csrftoken || req.headers['x-csrftoken'] !== cookies.csrftoken)) {
          reply = error(403, 'csrf_failed', 'CSRF Failed: CSRF token missing or incorrect.');
        }
      } else if (!presigned && !service.auth.accepts(token)) {
        reply = error(401, 'not_authenticated', 'Authentication credentials were not provided or are no longer valid.');
      } else if (!presigned && !req.headers['x-desktop-version']) {
        reply = error(400, 'desktop_version_required', 'The X-Desktop-Version header is required.');
      }
      if (!reply) {
        const hostHeader = req.headers.host ?? '';
        const selfOrigin = LOOPBACK_HOST.test(hostHeader) ? `https://${hostHeader}` : `https://localhost:${service.port}`;
        reply = (legacyRoute ? service.legacyRecordings : service.recordings).handle(route, {
          method: req.method,
          query: url.searchParams,
          rawHeaders: req.rawHeaders,
          headers: req.headers,
          body,
          json: parsed.ok ? parsed.value : undefined,
          origin: selfOrigin,
          violate,
          requestSeq: entry.seq,
        });
        // The earlier recording API is in the description: our answers must fit it; in
        // strict mode the current path's answers too.
        const described = (legacyRoute || service.contract.strict) && !presigned ? api().match(req.method, path) : null;
        const problem = described?.operation ? api().checkResponse(described.operation, reply) : null;
        if (problem) {
          violate('response_schema', problem);
          reply = error(500, 'fake_service_error', problem);
        }
      }
    } else if (apiPath) {
      reply = answerOperation({ req, path, url, body, parsed, apiMatch, requestId, violate });
    } else if (site && (req.method === 'GET' || req.method === 'HEAD')) {
      reply = site(path) ?? { status: 404, text: 'Not found.', headers: {} };
    } else {
      reply = error(404, 'not_found', 'No such endpoint.');
    }

    const after = service.faults.pick(request, 'after');
    if (after) {
      entry.fault = after.id;
      if (await perform(after.action, req, res, send, held)) return;
    }
    send(res, reply);
  }

  // One operation of the API description: request checks, the handler, the answer check.
  function answerOperation({ req, path, url, body, parsed, apiMatch, requestId, violate }) {
    if (!apiMatch) return refusal(path, 404, 'not_found', 'No such endpoint.');
    const { operation, params, allowed } = apiMatch;
    if (!operation) {
      const reply = refusal(path, 405, 'method_not_allowed', `Method "${req.method}" not allowed.`);
      reply.headers.allow = allowed.join(', ');
      return reply;
    }
    const problems = api().checkParameters(operation, { params, headers: req.headers, query: url.searchParams });
    if (problems.some((p) => p.in === 'path')) return refusal(path, 404, 'not_found', 'No such endpoint.');
    if (problems.length)
      return refusal(path, 400, isAllauth(path) ? 'invalid' : 'validation_error', problems.map((p) => p.message).join('; '), problems);
    let value;
    if (operation.body) {
      const type = String(req.headers['content-type'] ?? '')
        .split(';')[0]
        .trim()
        .toLowerCase();
      if (!body.length) {
        if (operation.body.required)
          return refusal(path, 400, isAllauth(path) ? 'invalid' : 'validation_error', 'A request body is required.');
      } else if (!operation.body.types.includes(type)) {
        return refusal(path, 415, 'unsupported_media_type', `Unsupported media type "${type}" in request.`);
      } else {
        const read = parseJson(body);
        if (!read.ok) return refusal(path, 400, isAllauth(path) ? 'invalid' : 'parse_error', `JSON parse error - ${read.error}`);
        const bodyProblems = api().checkBody(operation, read.value);
        if (bodyProblems.length)
          return refusal(path, 400, isAllauth(path) ? 'invalid' : 'validation_error', 'Invalid input.', bodyProblems);
        value = read.value;
      }
    }
    const handler = handlers[operation.operationId];
    if (!handler) return refusal(path, 501, 'not_implemented', `The fake service does not answer ${operation.operationId} yet.`);
    const ctx = {
      service,
      method: req.method,
      path,
      params,
      client: params.client,
      headers: req.headers,
      query: url.searchParams,
      operationId: operation.operationId,
      cookies: parseCookies(req.headers.cookie),
      json: value ?? (parsed.ok ? parsed.value : undefined),
      setCookies: [],
      requestId,
    };
    const reply = handler(ctx);
    reply.headers ??= {};
    if (ctx.setCookies.length) reply.headers['set-cookie'] = ctx.setCookies;
    const problem = api().checkResponse(operation, reply);
    if (problem) {
      violate('response_schema', problem);
      return error(500, 'fake_service_error', problem);
    }
    return reply;
  }

  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    handle(req, res).catch((e) => {
      console.error(e);
      if (!res.headersSent) writeReply(res, error(500, 'fake_service_error', String(e?.stack ?? e)));
    });
  });
  // The dictation WebSocket shares the TLS listener.
  server.on('upgrade', (req, socket, head) => {
    handleDictationUpgrade(service, req, socket, head, {
      selfOrigins: [`https://localhost:${service.port}`, `https://127.0.0.1:${service.port}`],
    });
  });
  server.keepAliveTimeout = 30000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  service.port = server.address().port;
  service.idp.issuer = `https://localhost:${service.port}/__idp`;

  return {
    port: service.port,
    origin: `https://localhost:${service.port}`,
    caPath: tls.caPath,
    service,
    async close() {
      if (kept?.timer) kept.save();
      for (const res of held) res.socket?.destroy();
      for (const ws of service.dictations.sockets) ws.drop();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
