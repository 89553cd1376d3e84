import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { createHash } from 'node:crypto';
import { startFakeService } from '../src/server.mjs';

// One TLS folder for the whole run, so certificates are made once.
const tlsDir = path.join(os.tmpdir(), `nuvra-fake-service-test-tls-${process.getuid?.() ?? 0}`);

export async function start(options = {}) {
  const running = await startFakeService({ port: 0, tlsDir, ...options });
  const ca = fs.readFileSync(running.caPath);
  const agent = new https.Agent({ ca, keepAlive: false });

  // A request with node's client; resolves { status, headers, body (Buffer), json }.
  function request(method, urlPath, { json, body, headers = {} } = {}) {
    const data = json !== undefined ? Buffer.from(JSON.stringify(json)) : body;
    const url = urlPath.startsWith('https://') ? urlPath : `${running.origin}${urlPath}`;
    return new Promise((resolve, reject) => {
      const req = https.request(
        url,
        { method, agent, headers: { ...headers, ...(data ? { 'content-length': data.length } : {}) } },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const buffer = Buffer.concat(chunks);
            let parsed;
            try {
              parsed = JSON.parse(buffer.toString('utf8'));
            } catch {
              parsed = undefined;
            }
            resolve({ status: res.statusCode, headers: res.headers, body: buffer, json: parsed });
          });
        },
      );
      req.on('error', reject);
      if (data) req.write(data);
      req.end();
    });
  }

  // Writes exactly these header lines (for the presigned target's exact-header checks).
  function raw(method, target, headerLines, body = Buffer.alloc(0)) {
    return new Promise((resolve, reject) => {
      const socket = tls.connect({ host: '127.0.0.1', port: running.port, ca, servername: 'localhost' }, () => {
        socket.write(`${method} ${target} HTTP/1.1\r\n${headerLines.map((l) => `${l}\r\n`).join('')}\r\n`);
        socket.write(body);
      });
      const chunks = [];
      // No Connection header is sent (it would not be exact), so the answer ends by its length.
      socket.on('data', (c) => {
        chunks.push(c);
        const text = Buffer.concat(chunks)
          .toString('utf8')
          .replace(/^(HTTP\/1\.1 1\d\d [^\r]*\r\n\r\n)+/, '');
        const end = text.indexOf('\r\n\r\n');
        const length = Number(/content-length: (\d+)/i.exec(text)?.[1] ?? 0);
        if (end >= 0 && Buffer.byteLength(text) >= end + 4 + length) {
          socket.destroy();
          resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1] ?? 0), text });
        }
      });
      socket.on('error', reject);
    });
  }

  const service = (method, urlPath, json, token = 'token-a') =>
    request(method, urlPath, {
      json,
      headers: { 'x-session-token': token, 'x-desktop-version': '0.5.2', accept: 'application/json', 'content-type': 'application/json' },
    });
  const control = (method, urlPath, json) => request(method, `/__control/${urlPath}`, { json });

  return { ...running, request, raw, service, control };
}

// The first truthy answer of `probe()`, asked every 20 ms; throws after `timeoutMs`.
export async function until(probe, what = 'the condition', timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const answer = await probe();
    if (answer) return answer;
    if (Date.now() > deadline) throw new Error(`${what}: not true after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const sha256 = (b) => createHash('sha256').update(b).digest('hex');

export function metadata(index, bytes, client = 'client-1') {
  return { client_instance_id: client, segment_index: index, byte_size: bytes.length, checksum_sha256: sha256(bytes) };
}

export const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json' };

// The desktop app's side of the API against a service `started()` returns (started by the
// test's own `before`): its version header on every call, its session token when given, and
// sign-in through the app flavour of the account API.
export function desktopApi(started) {
  const api = (method, path, token, json) =>
    started().request(method, path, {
      json,
      headers: { ...jsonHeaders, 'x-desktop-version': '0.5.2', ...(token ? { 'x-session-token': token } : {}) },
    });
  async function tokenOf(who) {
    const r = await started().request('POST', '/_allauth/app/v1/auth/login', { json: who, headers: jsonHeaders });
    return r.json.meta.session_token;
  }
  const demoToken = async () => tokenOf((await started().control('GET', 'accounts/demo')).json);
  return { api, tokenOf, demoToken };
}
