// The fake service and the command harness as processes of a test: start, control, kill.
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');

// port 0 takes a free one; the answer carries the demo account's { email, password }. The
// service runs strict: every request of the app, the page and the harness is held to
// api/service.openapi.yaml, and a body that drifts is a violation (contractViolations).
export function startService(tlsDir, { port = 0 } = {}) {
  return new Promise((res, rej) => {
    const child = spawn(
      'node',
      [join(root, 'fake-service/src/main.mjs'), '--port', String(port), '--tls-dir', tlsDir, '--exit-on-stdin-close', '--strict'],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    );
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const port = out.match(/LISTENING (\d+)/);
      const ca = out.match(/CA (\S+)/);
      const demo = out.match(/DEMO (\S+) (\S+)/);
      if (port && ca && demo) {
        res({
          child,
          port: Number(port[1]),
          ca: ca[1],
          serverCert: join(dirname(ca[1]), 'test-server.pem'),
          demo: { email: demo[1], password: demo[2] },
        });
      }
    });
    child.on('exit', (code) => rej(new Error('fake service ended: ' + code)));
  });
}

// The violations of the document the strict service recorded, as "METHOD path: why" lines.
export async function contractViolations(service) {
  const { violations } = await control(service, 'GET', 'violations');
  return violations
    .filter((v) => v.code === 'request_contract' || v.code === 'response_schema')
    .map((v) => `${v.method} ${v.path}: ${v.detail}`);
}

export function control(service, method, path, body) {
  return new Promise((res, rej) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port: service.port,
        method,
        path: '/__control/' + path,
        ca: readFileSync(service.ca),
        servername: 'localhost',
        headers: { 'content-type': 'application/json' },
      },
      (r) => {
        let text = '';
        r.on('data', (d) => {
          text += d;
        });
        r.on('end', () => res(text ? JSON.parse(text) : null));
      },
    );
    req.on('error', rej);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// The account's settings, as the signed-in app would change them (its token, the test CA);
// the answer's status.
export function patchAccount(service, token, data) {
  return new Promise((res, rej) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port: service.port,
        method: 'PATCH',
        path: '/api/accounts/me/',
        ca: readFileSync(service.ca),
        servername: 'localhost',
        headers: { 'content-type': 'application/json', 'x-session-token': token, 'x-desktop-version': '0.5.2' },
      },
      (r) => {
        r.resume();
        r.on('end', () => res(r.statusCode));
      },
    );
    req.on('error', rej);
    req.end(JSON.stringify(data));
  });
}

// A control GET whose answer is bytes (a confirmed segment, a recording's audio).
export function controlBytes(service, path) {
  return new Promise((res, rej) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port: service.port,
        method: 'GET',
        path: '/__control/' + path,
        ca: readFileSync(service.ca),
        servername: 'localhost',
      },
      (r) => {
        const chunks = [];
        r.on('data', (d) => chunks.push(d));
        r.on('end', () => res(Buffer.concat(chunks)));
      },
    );
    req.on('error', rej);
    req.end();
  });
}

// A harness process fed line by line; kill() is a real SIGKILL. logFile: where its standard
// error goes (appended); otherwise it is drained and dropped.
export function harnessProcess(env, { logFile } = {}) {
  const child = spawn(harness, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  if (logFile) child.stderr.pipe(createWriteStream(logFile, { flags: 'a' }));
  else child.stderr.resume();
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
  });
  child.stdin.on('error', () => {}); // a process that killed itself closes its input
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    send: (line) => child.stdin.write(JSON.stringify(line) + '\n'),
    answers: () =>
      out
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l)),
    kill: () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
    // Resolves with {code, signal} once the process ended, whoever ended it.
    exited,
  };
}

// A run without faults that delivers until the recording's directory (or each of a list of
// them) is gone, or the time is up.
export async function deliverUntilRemoved(service, env, configure, recDirs, { timeoutMs = 60_000, pollMs = 250, logFile } = {}) {
  await control(service, 'DELETE', 'faults');
  const app = harnessProcess(env, { logFile });
  app.send(configure);
  app.send({ cmd: 'audio_v3_delivery_worker_start' });
  const deadline = Date.now() + timeoutMs;
  const left = () => [].concat(recDirs).some((dir) => existsSync(dir));
  while (left() && Date.now() < deadline) await new Promise((r) => setTimeout(r, pollMs));
  await app.kill();
}

// Segments the recorder has finished in `recDir`, from its manifest (which stays while
// delivered segments are removed one by one); 0 before the first.
export function segmentsWritten(recDir) {
  try {
    return JSON.parse(readFileSync(join(recDir, 'manifest.json'), 'utf8')).segment_count ?? 0;
  } catch {
    return 0; // not there yet, or between two atomic writes
  }
}

// Resolves `probe()`'s first truthy value, asked every `everyMs`; fails naming `what` after
// the time-out. Tests wait for what the process under test did, never for a fixed time.
export async function until(what, probe, timeoutMs = 60_000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: still not true after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
