import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const main = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'main.mjs');

test('main prints its port and CA, serves, and exits when stdin closes', async () => {
  const tlsDir = path.join(os.tmpdir(), `nuvra-fake-service-test-tls-${process.getuid?.() ?? 0}`);
  const child = spawn(process.execPath, [main, '--port', '0', '--tls-dir', tlsDir, '--exit-on-stdin-close'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  const ready = await new Promise((resolve) => {
    child.stdout.on('data', (c) => {
      out += c;
      const port = /LISTENING (\d+)/.exec(out)?.[1];
      const ca = /CA (.+)\n/.exec(out)?.[1];
      const demo = /DEMO (\S+@\S+) (\S+)/.exec(out);
      if (port && ca && demo) resolve({ port: Number(port), ca, demo: { email: demo[1], password: demo[2] } });
    });
  });
  const health = await new Promise((resolve, reject) => {
    https
      .get(`https://localhost:${ready.port}/__control/health`, { ca: fs.readFileSync(ready.ca) }, (res) => {
        let body = '';
        res.on('data', (c) => {
          body += c;
        });
        res.on('end', () => resolve(JSON.parse(body)));
      })
      .on('error', reject);
  });
  assert.deepEqual(health, { ok: true, port: ready.port });
  assert.equal(ready.demo.email, 'demo@nuvra.example');
  assert.ok(ready.demo.password.length >= 16, 'the demo password is printed for the person at the terminal');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  assert.equal(await exited, 0);
});

test('main refuses a non-loopback host', async () => {
  const child = spawn(process.execPath, [main, '--host', '0.0.0.0'], { stdio: 'ignore' });
  assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 2);
});
