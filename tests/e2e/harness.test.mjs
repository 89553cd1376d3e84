import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync, readFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');

// The answers to calls among the harness's output lines (channel messages aside).
const callAnswers = (lines) => lines.filter((l) => l.channel === undefined);

// Feeds lines to the harness and collects its output lines until it exits.
function runHarness(lines, env = {}, { keep = false, pauseMs = 0 } = {}) {
  const home = env.__home || mkdtempSync(join(tmpdir(), 'nuvra-harness-'));
  return new Promise((res, rej) => {
    const child = spawn(harness, [], { env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: home, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('error', rej);
    child.on('exit', (code) => {
      if (!keep) rmSync(home, { recursive: true, force: true });
      res({
        code,
        home,
        lines: out
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l)),
        err,
      });
    });
    // { __until: (lines) => bool } waits until the output so far passes the check.
    const parsed = () =>
      out
        .split('\n')
        .slice(0, -1)
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    (async () => {
      for (const l of lines) {
        if (l.__pause) {
          await new Promise((r) => setTimeout(r, l.__pause));
          continue;
        }
        if (l.__until) {
          while (!l.__until(parsed()) && child.exitCode === null) await new Promise((r) => setTimeout(r, 20));
          continue;
        }
        child.stdin.write((typeof l === 'string' ? l : JSON.stringify(l)) + '\n');
        if (pauseMs) await new Promise((r) => setTimeout(r, pauseMs));
      }
      child.stdin.end();
    })();
  });
}

test("the harness answers every call in call order with the commands' own values and errors", async () => {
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
  assert.deepEqual(r.lines[3], {
    err: 'invalid args `captureId` for command `dictation_stop`: command dictation_stop expected a value for key captureId but the IPC call used a bytes payload',
  });
  assert.deepEqual(r.lines[4], { err: 'Expected a binary document' });
  assert.equal(r.lines[5].ok.configured, false);
});

test('a line nested a million deep is refused with a clear error for any command name, and the next line runs', async () => {
  const deep = (depth) => '['.repeat(depth) + ']'.repeat(depth);
  const r = await runHarness([
    `{"cmd":"dictation_set_active","args":${deep(1_000_000)}}`,
    `{"cmd":"no_such_command","args":{"options":${deep(1_000_000)}}}`,
    { cmd: 'dictation_set_active', args: { active: false } },
  ]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(r.lines, [
    { err: 'harness: the line is not JSON: nesting deeper than 128 levels at byte 164' },
    { err: 'harness: the line is not JSON: nesting deeper than 128 levels at byte 169' },
    { ok: null },
  ]);
});

test('channel messages come as lines of their own, then the end marker; raw bytes come back as base64', async () => {
  const r = await runHarness(
    [
      { cmd: 'plugin:nuvra-test|stream', args: { onMessage: '__CHANNEL__:7', count: 3, size: 1 } },
      { cmd: 'plugin:nuvra-test|echo_bytes', body_base64: 'AAECAwQ=' },
    ],
    { NUVRA_TEST_HOOKS: '1' },
  );
  assert.equal(r.code, 0, r.err);
  const channel = r.lines.filter((l) => l.channel === 7);
  assert.deepEqual(
    channel.map((l) => l.index),
    [0, 1, 2, 3],
  );
  assert.deepEqual(
    channel.slice(0, 3).map((l) => l.message.i),
    [0, 1, 2],
  );
  assert.equal(channel[3].end, true);
  const answers = r.lines.filter((l) => l.channel === undefined);
  assert.deepEqual(answers, [{ ok: 3 }, { ok_bytes: 'AAECAwQ=' }]);
});

test('a session recorded from the synthetic microphone lands as 10-second WAV segments with a stopped manifest', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-rec-'));
  try {
    const wav = join(dir, 'tone.wav');
    // A 440 Hz tone at 48 kHz stereo played 8 times faster than real time: about 32 s in 4 s.
    const sox = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '60', 'sine', '440'], { encoding: 'utf8' });
    assert.equal(sox.status, 0, sox.stderr);
    const env = { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_PACING: '8x', __home: dir };
    const r = await runHarness(
      [
        { cmd: 'audio_v3_recorder_start', args: { options: { recording_id: 'rec-1', device_id: null } } },
        // Until the first full segment is on disk, however slowly a loaded machine plays the clip.
        { __until: () => existsSync(join(dir, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', 'rec-1', '000000.wav')) },
        { cmd: 'audio_v3_recorder_stop', args: {} },
        { cmd: 'audio_v3_recorder_list_segments', args: { options: { recording_id: 'rec-1' } } },
        { cmd: 'audio_v3_recorder_read_segment', args: { options: { recording_id: 'rec-1', segment_index: 0 } } },
        { cmd: 'audio_v3_recorder_start', args: { options: { recording_id: '../escape' } } },
      ],
      env,
      { keep: true },
    );
    assert.equal(r.code, 0, r.err);
    assert.equal(r.lines[0].ok.active, true, JSON.stringify(r.lines[0]));
    assert.ok(r.lines[1].ok.endsWith('/recording-audio/v3/rec-1'), JSON.stringify(r.lines[1]));
    const segments = r.lines[2].ok;
    assert.equal(segments[0].segment_index, 0);
    assert.equal(segments[0].byte_size, 44 + 320000);
    const first = Buffer.from(r.lines[3].ok_bytes, 'base64');
    assert.equal(first.length, 44 + 320000);
    assert.equal(first.toString('ascii', 0, 4), 'RIFF');
    assert.equal(first.readUInt32LE(24), 16000);
    assert.ok(r.lines[4].err, 'an id outside letters, digits, - and _ is refused');
    const recDir = join(dir, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', 'rec-1');
    const manifest = JSON.parse(readFileSync(join(recDir, 'manifest.json'), 'utf8'));
    assert.equal(manifest.status, 'stopped');
    assert.ok(!readdirSync(recDir).some((f) => f.endsWith('.partial')));
    assert.equal(existsSync(join(dir, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', 'escape')), false);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('dictation streams pcm messages on its channel and always ends with stopped', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-dict-'));
  try {
    const wav = join(dir, 'tone.wav');
    assert.equal(spawnSync('sox', ['-n', '-r', '44100', '-c', '1', '-b', '16', wav, 'synth', '5', 'sine', '300']).status, 0);
    const r = await runHarness(
      [
        { cmd: 'dictation_start', args: { captureId: 'd1', deviceId: null, onPcm: '__CHANNEL__:3' } },
        // Asynchronous commands run side by side: each waits for the answer before it.
        { __until: (out) => callAnswers(out).length === 1 && out.some((l) => l.channel === 3 && l.message?.type === 'pcm') },
        { cmd: 'dictation_start', args: { captureId: 'd2', deviceId: null, onPcm: '__CHANNEL__:4' } },
        { __until: (out) => callAnswers(out).length === 2 },
        { cmd: 'dictation_stop', args: { captureId: 'd1' } },
      ],
      { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, __home: dir },
      { keep: true },
    );
    assert.equal(r.code, 0, r.err);
    const answers = r.lines.filter((l) => l.channel === undefined);
    assert.deepEqual(answers, [{ ok: null }, { err: 'capture_busy' }, { ok: null }]);
    const messages = r.lines.filter((l) => l.channel === 3);
    assert.deepEqual(
      messages.map((m) => m.index),
      messages.map((_, i) => i),
      'in index order',
    );
    const pcm = messages.filter((m) => m.message && m.message.type === 'pcm');
    assert.ok(pcm.length > 0);
    assert.deepEqual(Object.keys(pcm[0].message), ['type', 'samples', 'sampleRate', 'level']);
    assert.equal(pcm[0].message.sampleRate, 44100);
    const last = messages.filter((m) => m.message).at(-1).message;
    assert.deepEqual(last, { type: 'stopped' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
