import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { desktopApi, start } from './helpers.mjs';

const main = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'main.mjs');
const tlsDir = path.join(os.tmpdir(), `nuvra-fake-service-test-tls-${process.getuid?.() ?? 0}`);

test('with a state file, patients, sessions, recordings and sign-ins survive a restart; without one nothing is kept', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-fake-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const stateFile = path.join(dir, 'state.v8');
  let s = await start({ stateFile });
  const { api, demoToken } = desktopApi(() => s);
  const token = await demoToken();
  const patient = (await api('POST', '/api/patients/', token, { first_name: 'Ada', last_name: 'Lovelace' })).json;
  assert.ok(patient.uuid ?? patient.id, JSON.stringify(patient));
  assert.equal(
    (await s.service('POST', '/api/v3/sessions/s-1/recordings/', { recording_uuid: 'r-kept', client_instance_id: 'c' })).status,
    201,
  );
  await s.close();
  assert.ok(fs.existsSync(stateFile), 'written at the latest on close');

  s = await start({ stateFile });
  const listed = await api('GET', '/api/patients/?search=Lovelace', token);
  assert.equal(listed.status, 200, listed.body.toString());
  const patients = listed.json;
  assert.equal(patients.results.filter((p) => p.last_name === 'Lovelace').length, 1, 'the patient and the sign-in came back');
  assert.equal((await s.control('GET', 'recordings/r-kept')).json.session_uuid, 's-1');
  await s.close();

  s = await start();
  assert.equal((await s.control('GET', 'recordings/r-kept')).status, 404, 'a service without a state file starts empty');
  await s.close();
});

test('an unreadable state file is moved aside, not lost, and the service starts empty', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-fake-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const stateFile = path.join(dir, 'state.v8');
  fs.writeFileSync(stateFile, 'not a state');
  const s = await start({ stateFile });
  await s.close();
  const aside = fs.readdirSync(dir).filter((f) => f.startsWith('state.v8.unreadable-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), 'not a state');
});

// main with --state-dir, until it prints its demo line; then stopped.
async function demoOf(args) {
  const child = spawn(process.execPath, [main, '--port', '0', '--tls-dir', tlsDir, '--exit-on-stdin-close', ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  const found = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${out}`)));
    child.stdout.on('data', (c) => {
      out += c;
      const demo = /DEMO \S+ (\S+)/.exec(out);
      const port = /LISTENING (\d+)/.exec(out);
      if (demo && port) resolve({ password: demo[1], port: Number(port[1]) });
    });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  assert.equal(await exited, 0);
  return found;
}

test('main --state-dir: the demo password stays from one start to the next, --demo-password overrides it for one start, and the release manifest offers nothing newer', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-fake-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const first = await demoOf(['--state-dir', dir]);
  assert.equal((await demoOf(['--state-dir', dir])).password, first.password);
  assert.equal((await demoOf(['--state-dir', dir, '--demo-password', 'given-one'])).password, 'given-one');
  assert.equal((await demoOf(['--state-dir', dir, '--fresh'])).password, first.password, 'a fresh state keeps the password');
  assert.ok(fs.existsSync(path.join(dir, 'state.v8.before-fresh')), 'the state before --fresh is kept beside it');
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'releases', 'latest.json'), 'utf8'));
  assert.equal(manifest.version, '0.0.0');
});
