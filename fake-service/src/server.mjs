// The fake service: one HTTPS server on loopback, the request pipeline (log, faults,
// authentication, the feature modules) and the control API.
import https from 'node:https';
import { handleControl } from './control.mjs';
import { Faults, perform } from './faults.mjs';
import { error, parseJson, readBody, sha256, writeReply } from './http_util.mjs';
import { Recordings } from './recordings.mjs';
import { RequestLog } from './request_log.mjs';
import { ensureTls } from './tls.mjs';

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

export async function startFakeService({ port = 0, host = '127.0.0.1', tlsDir, printRequests = false }) {
  const tls = ensureTls(tlsDir);
  const service = { log: new RequestLog(), faults: new Faults(), recordings: new Recordings(), auth: new Auth(), port: 0 };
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
    if (path.startsWith('/__control/')) {
      writeReply(res, await handleControl(service, req.method, path, url.searchParams, body));
      return;
    }

    const route = service.recordings.route(req.method, path) ?? { endpoint: 'other' };
    const rawHeaders = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const parsed = body.length && body.length <= 64 * 1024 ? parseJson(body) : { ok: false };
    const token = req.headers['x-session-token'];
    const entry = service.log.add({
      method: req.method, path, query: url.search, rawHeaders, bodyLength: body.length, bodySha256: sha256(body),
      json: parsed.ok ? parsed.value : undefined, endpoint: route.endpoint, recording: route.recording, token,
    });
    const request = { method: req.method, path, endpoint: route.endpoint, recording: route.recording };
    const violate = (code, detail) => service.log.violate(code, entry, detail);
    res.on('finish', () => {
      service.log.finish(entry, res.statusCode);
      // Path and status only: queries are signatures and headers carry tokens.
      if (printRequests) console.log(`${req.method} ${path} ${res.statusCode}${entry.fault ? ` (fault ${entry.fault})` : ''}`);
    });
    res.on('close', () => { if (entry.status === undefined) entry.status = 0; });

    const before = service.faults.pick(request, 'before');
    if (before) {
      entry.fault = before.id;
      if (await perform(before.action, req, res, writeReply, held)) return;
    }

    let reply;
    if (route.endpoint === 'other') {
      reply = error(404, 'not_found', 'No such endpoint.');
    } else if (route.endpoint !== 'storage' && !service.auth.accepts(token)) {
      reply = error(401, 'not_authenticated', 'Authentication credentials were not provided or are no longer valid.');
    } else if (route.endpoint !== 'storage' && !req.headers['x-desktop-version']) {
      reply = error(400, 'desktop_version_required', 'The X-Desktop-Version header is required.');
    } else {
      const hostHeader = req.headers.host ?? '';
      const origin = LOOPBACK_HOST.test(hostHeader) ? `https://${hostHeader}` : `https://localhost:${service.port}`;
      reply = service.recordings.handle(route, {
        method: req.method, query: url.searchParams, rawHeaders: req.rawHeaders, body,
        json: parsed.ok ? parsed.value : undefined, origin, violate,
      });
    }

    const after = service.faults.pick(request, 'after');
    if (after) {
      entry.fault = after.id;
      if (await perform(after.action, req, res, writeReply, held)) return;
    }
    writeReply(res, reply);
  }

  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) writeReply(res, error(500, 'fake_service_error', String(e?.stack ?? e)));
    });
  });
  server.keepAliveTimeout = 30000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  service.port = server.address().port;

  return {
    port: service.port,
    origin: `https://localhost:${service.port}`,
    caPath: tls.caPath,
    service,
    async close() {
      for (const res of held) res.socket?.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
