import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');

// Feeds lines to the harness and collects its output lines until it exits.
function runHarness(lines, env = {}) {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-harness-'));
  return new Promise((res, rej) => {
    const child = spawn(harness, [], { env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: home, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', rej);
    child.on('exit', (code) => {
      rmSync(home, { recursive: true, force: true });
      res({ code, lines: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)), err });
    });
    for (const l of lines) child.stdin.write(JSON.stringify(l) + '\n');
    child.stdin.end();
  });
}

test('the harness answers every call in call order with the commands\' own values and errors', async () => {
  const r = await runHarness([
    { cmd: 'dictation_set_active', args: { active: true } },
    { cmd: 'dictation_set_active', args: { active: 'yes' } },
    { cmd: 'Dictation_stop', args: {} },
    { cmd: 'dictation_stop', body_base64: 'AAEC' },
    { cmd: 'save_export_document', args: {} },
    { cmd: 'audio_v3_delivery_status' },
  ]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(r.lines[0], { ok: null });
  assert.match(r.lines[1].err, /^invalid args `active` for command `dictation_set_active`: /);
  assert.deepEqual(r.lines[2], { err: 'Command Dictation_stop not found' });
  assert.deepEqual(r.lines[3], { err: 'invalid args `captureId` for command `dictation_stop`: command dictation_stop expected a value for key captureId but the IPC call used a bytes payload' });
  assert.deepEqual(r.lines[4], { err: 'Expected a binary document' });
  assert.equal(r.lines[5].ok.configured, false);
});

test('channel messages come as lines of their own, then the end marker; raw bytes come back as base64', async () => {
  const r = await runHarness([
    { cmd: 'plugin:nuvra-test|stream', args: { onMessage: '__CHANNEL__:7', count: 3, size: 1 } },
    { cmd: 'plugin:nuvra-test|echo_bytes', body_base64: 'AAECAwQ=' },
  ], { NUVRA_TEST_HOOKS: '1' });
  assert.equal(r.code, 0, r.err);
  const channel = r.lines.filter((l) => l.channel === 7);
  assert.deepEqual(channel.map((l) => l.index), [0, 1, 2, 3]);
  assert.deepEqual(channel.slice(0, 3).map((l) => l.message.i), [0, 1, 2]);
  assert.equal(channel[3].end, true);
  const answers = r.lines.filter((l) => l.channel === undefined);
  assert.deepEqual(answers, [{ ok: 3 }, { ok_bytes: 'AAECAwQ=' }]);
});
