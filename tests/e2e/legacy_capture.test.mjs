import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');

// Feeds `lines` to the command harness, one answer a line. `{ __untilCaptured: frames }` asks
// for the capture's status until it has taken that many frames from its input (the status
// answers are left out of the lines it resolves with).
function runHarness(lines, home, env) {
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
    const answers = () =>
      out
        .split('\n')
        .slice(0, -1)
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    const probes = new Set();
    child.on('exit', (code) =>
      res({
        code,
        lines: out
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
          .filter((_, i) => !probes.has(i)),
        err,
      }),
    );
    const running = () => child.exitCode === null && child.signalCode === null;
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    (async () => {
      let sent = 0;
      for (const l of lines) {
        if (l.__untilCaptured) {
          const deadline = Date.now() + 60_000;
          while (running() && Date.now() < deadline) {
            const index = sent++;
            probes.add(index);
            child.stdin.write(JSON.stringify({ cmd: 'recording_native_capture_status', args: {} }) + '\n');
            while (running() && answers().length <= index) await pause(20);
            if ((answers()[index]?.ok?.stats?.callback_frames ?? 0) >= l.__untilCaptured) break;
            await pause(100);
          }
          continue;
        }
        child.stdin.write(JSON.stringify(l) + '\n');
        sent += 1;
      }
      child.stdin.end();
    })();
  });
}

function s16(buffer) {
  return new Int16Array(buffer.buffer, buffer.byteOffset, buffer.length / 2);
}

// The best normalized correlation of a and b over lags within ±maxLag samples.
function peakCorrelation(a, b, maxLag) {
  let best = { value: -1, lag: 0 };
  const n = Math.min(a.length, b.length) - 2 * maxLag;
  for (let lag = -maxLag; lag <= maxLag; lag += 1) {
    let ab = 0;
    let aa = 0;
    let bb = 0;
    for (let i = maxLag; i < maxLag + n; i += 4) {
      const x = a[i];
      const y = b[i + lag];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    const value = ab / Math.sqrt(aa * bb || 1);
    if (value > best.value) best = { value, lag };
  }
  return best;
}

test('the legacy path records 25 s from the synthetic microphone into three stored segments that match the source', async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-legacy-capture-'));
  try {
    // Speech repeated to exactly 25 s, as a 48 kHz stereo microphone would give it; the
    // reference is sox's own 16 kHz mono version.
    const raw = join(home, 'raw.wav');
    const wav = join(home, 'speech.wav');
    const ref = join(home, 'ref.raw');
    assert.equal(
      spawnSync('espeak-ng', ['-w', raw, 'The patient described a calm week, better sleep and fewer worries at work.']).status,
      0,
    );
    const fit = spawnSync('sox', [raw, '-r', '48000', '-c', '2', '-b', '16', wav, 'repeat', '12', 'trim', '0', '25'], { encoding: 'utf8' });
    assert.equal(fit.status, 0, fit.stderr);
    assert.equal(spawnSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', ref]).status, 0);

    const uuid = '0f8fad5b-d9cb-469f-a165-70867728950e';
    const storage = { session_uuid: '7c9e6679', recording_uuid: uuid, owner_client_id: 'tab-1' };
    const r = await runHarness(
      [
        { cmd: 'recording_native_capture_start', args: { options: { device_id: null, storage } } },
        // Four times real time; once the 25 s are taken the stream stalls (no more audio).
        { __untilCaptured: 25 * 48000 },
        { cmd: 'recording_native_capture_status', args: {} },
        { cmd: 'recording_native_capture_stop', args: {} },
        { cmd: 'recording_audio_storage_get_recording', args: { recordingUuid: uuid } },
        { cmd: 'recording_audio_storage_get_segments', args: { recordingUuid: uuid } },
        { cmd: 'recording_native_outbox_status', args: {} },
        { cmd: 'recording_native_capture_status', args: {} },
      ],
      home,
      { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_PACING: '4x', NUVRA_AUDIO_INPUT_AT_END: 'stall' },
    );
    assert.equal(r.code, 0, r.err);
    const [started, running, stopped, record, segments, outbox, idle] = r.lines.map((l) => l.ok ?? l);
    assert.equal(started.active, true, JSON.stringify(started));
    assert.deepEqual(Object.keys(started), ['supported', 'platform', 'active', 'stream', 'stats']);
    assert.equal(started.stream.channels, 2);
    assert.equal(started.stream.sample_rate_hz, 48000);
    assert.equal(running.active, true);
    assert.equal(stopped.active, false);
    const stats = stopped.stats;
    assert.equal(stats.callback_frames, 25 * 48000, 'the whole clip was played before the stop');
    assert.equal(stats.dropped_callbacks, 0);
    assert.equal(stats.dropped_frames, 0);
    assert.equal(stats.emitted_segments, 3);
    assert.equal(stats.stored_segments, 3);
    assert.equal(stats.worker_exit_count, 1);
    assert.equal(stats.last_error, null);
    assert.equal(record.status, 'pending_stop');
    assert.equal(record.expectedSegmentCount, 3);
    assert.ok(record.captureClosedAt && record.stopRequestedAt);

    assert.deepEqual(
      segments.map((s) => s.segment_index),
      [0, 1, 2],
    );
    assert.equal(segments[0].bytes.length, 320000);
    assert.equal(segments[1].bytes.length, 320000);
    assert.ok(Math.abs(segments[2].bytes.length - 160000) <= 64, `last segment ${segments[2].bytes.length} bytes`);
    const recorded = s16(Buffer.from(segments.flatMap((s) => s.bytes)));
    const reference = s16(readFileSync(ref));
    const peak = peakCorrelation(reference, recorded, 200);
    assert.ok(peak.value > 0.9, `correlation ${peak.value.toFixed(3)} at lag ${peak.lag}`);
    console.log(
      `legacy capture: correlation with the source ${peak.value.toFixed(3)} at lag ${peak.lag}, last segment ${segments[2].bytes.length} bytes`,
    );

    assert.equal(outbox.recording_count, 1);
    assert.equal(outbox.pending_segment_count, 3);
    assert.equal(outbox.recordings[0].should_declare_stop_manifest, true);
    assert.equal(idle.active, false);
    const dir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v2', 'recordings', uuid, 'segments');
    assert.deepEqual(readdirSync(dir).sort(), ['000000.json', '000000.pcm', '000001.json', '000001.pcm', '000002.json', '000002.pcm']);
    assert.ok(existsSync(join(dir, '..', 'recording.json')));
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('an exit while the legacy path records stops the capture first: the partial segment is stored and the record says it stopped', async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-legacy-exit-'));
  try {
    const wav = join(home, 'tone.wav');
    const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '12', 'sine', '440', 'vol', '0.5'], {
      encoding: 'utf8',
    });
    assert.equal(made.status, 0, made.stderr);
    const uuid = '5a1e7c3d-0b7e-4c61-9a3f-2f4d1c0e9b88';
    const storage = { session_uuid: '7c9e6679', recording_uuid: uuid, owner_client_id: 'tab-1' };
    const env = { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_PACING: '4x', NUVRA_AUDIO_INPUT_AT_END: 'stall' };
    // Once the 12 s are taken, the input ends without a stop and the program exits.
    const first = await runHarness(
      [{ cmd: 'recording_native_capture_start', args: { options: { device_id: null, storage } } }, { __untilCaptured: 12 * 48000 }],
      home,
      env,
    );
    assert.equal(first.code, 0, first.err);
    assert.equal(first.lines[0].ok?.active, true, JSON.stringify(first.lines[0]));

    const after = await runHarness(
      [
        { cmd: 'recording_audio_storage_get_recording', args: { recordingUuid: uuid } },
        { cmd: 'recording_audio_storage_get_segments', args: { recordingUuid: uuid } },
      ],
      home,
      env,
    );
    assert.equal(after.code, 0, after.err);
    const [record, segments] = after.lines.map((l) => l.ok ?? l);
    assert.equal(record.status, 'pending_stop');
    assert.equal(record.expectedSegmentCount, 2);
    assert.ok(record.captureClosedAt && record.stopRequestedAt);
    assert.deepEqual(
      segments.map((s) => s.segment_index),
      [0, 1],
    );
    assert.equal(segments[0].bytes.length, 320000);
    assert.ok(Math.abs(segments[1].bytes.length - 64000) <= 64, `last segment ${segments[1].bytes.length} bytes`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
