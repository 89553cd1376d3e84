import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { createHash, randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, control, controlBytes, harnessProcess, until } from './lib/service.mjs';

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// An answer of a harness process, waiting for it to arrive.
async function answerAt(app, index, timeoutMs = 60_000) {
  return until(`answer ${index}`, () => app.answers()[index], timeoutMs, 100);
}

// Sends one command to a fresh harness process and resolves with its answer (one answer a
// command, in order).
function asker(app) {
  let sent = 0;
  return (line) => {
    const index = sent++;
    app.send(line);
    return answerAt(app, index);
  };
}

// Waits until the native capture has taken `frames` frames from its input, by its own count.
const framesTaken = (ask, frames) =>
  until(
    `${frames} frames captured`,
    async () => (await ask({ cmd: 'recording_native_capture_status', args: {} })).ok?.stats?.callback_frames >= frames,
    60_000,
    100,
  );

function setup(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const wav = join(home, 'tone.wav');
  assert.equal(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '120', 'sine', '440']).status, 0);
  return { home, wav };
}

function legacyEnv(home, wav, service, extra = {}) {
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: home,
    NUVRA_TEST_CA_FILE: service.ca,
    NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
    NUVRA_AUDIO_INPUT_PACING: '4x',
    ...extra,
  };
}

const configure = (service, token = 'legacy-token-1') => ({
  cmd: 'recording_native_sync_configure',
  args: {
    config: {
      api_base_url: `https://localhost:${service.port}/`,
      session_token: token,
      desktop_version: '0.5.2',
    },
  },
});

// Every index below count is confirmed once with the very bytes, never uploaded again after.
async function assertDeliveredOnce(service, uuid, count) {
  const state = await control(service, 'GET', `legacy-recordings/${uuid}`);
  assert.deepEqual(state.confirmed_segment_indexes, [...Array(count).keys()], JSON.stringify(state).slice(0, 400));
  assert.deepEqual(
    Object.values(state.uploads_after_confirmation).filter((n) => n > 0),
    [],
    'no upload after confirmation',
  );
  for (const segment of state.segments) {
    const bytes = await controlBytes(service, `legacy-recordings/${uuid}/segments/${segment.index}`);
    assert.equal(bytes.length, segment.byte_size);
    assert.equal(sha256(bytes), segment.sha256);
  }
  assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
  return state;
}

test(
  'legacy path: capture 25 s with the sync worker, stop, flush: the service holds 0-2 and the store is empty',
  { timeout: 120_000 },
  async () => {
    const { home } = setup('nuvra-legacy-sync-');
    const service = await startService(join(home, 'tls'));
    try {
      const wav = join(home, 'speech.wav');
      assert.equal(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '25', 'sine', '300-900']).status, 0);
      const uuid = randomUUID();
      const owner = 'tab-1';
      await control(service, 'POST', 'legacy-recordings', { recording_uuid: uuid, client_instance_id: owner, session_uuid: '7c9e6679' });
      const app = harnessProcess(legacyEnv(home, wav, service, { NUVRA_AUDIO_INPUT_AT_END: 'stall' }));
      const ask = asker(app);
      const configured = await ask(configure(service));
      const started = await ask({
        cmd: 'recording_native_capture_start',
        args: { options: { device_id: null, storage: { session_uuid: '7c9e6679', recording_uuid: uuid, owner_client_id: owner } } },
      });
      const worker = await ask({ cmd: 'recording_native_sync_worker_start' });
      // The 25 s play four times faster than real time; the stream then stalls.
      await framesTaken(ask, 25 * 48000);
      // The page awaits the stop before it asks for a pass (the flush runs off the command
      // thread, so it would not wait for the stop by itself).
      const stopped = await ask({ cmd: 'recording_native_capture_stop' });
      const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v2', 'recordings', uuid);
      const flushes = [];
      for (let i = 0; i < 5 && existsSync(recDir); i += 1) flushes.push(await ask({ cmd: 'recording_native_sync_worker_flush_once' }));
      const outbox = await ask({ cmd: 'recording_native_outbox_status' });
      const workerStopped = await ask({ cmd: 'recording_native_sync_worker_stop' });
      await app.kill();
      assert.equal(configured.ok?.api_base_url, `https://localhost:${service.port}`, JSON.stringify(configured));
      assert.equal(started.ok?.active, true, JSON.stringify(started));
      assert.equal(worker.ok?.active, true, JSON.stringify(worker));
      assert.equal(stopped.ok?.stats.stored_segments, 3, JSON.stringify(stopped));
      assert.ok(flushes.length >= 1 && flushes.length <= 2, `flushes until removed: ${JSON.stringify(flushes)}`);
      for (const f of flushes) assert.ok(f.ok, JSON.stringify(f));
      assert.equal(outbox.ok?.recording_count, 0, JSON.stringify(outbox));
      assert.equal(workerStopped.ok?.stop_requested, true);
      const state = await assertDeliveredOnce(service, uuid, 3);
      assert.equal(state.recording_status, 'closed');
      assert.equal(state.expected_segment_count, 3);
      assert.deepEqual(
        state.segments.slice(0, 2).map((s) => s.byte_size),
        [320000, 320000],
      );
      assert.ok(Math.abs(state.segments[2].byte_size - 160000) <= 64, `last segment ${state.segments[2].byte_size}`);
      assert.equal(existsSync(recDir), false, 'the store directory is gone');
    } finally {
      service.child.stdin.end();
      service.child.kill();
      rmSync(home, { recursive: true, force: true });
    }
  },
);

test(
  'legacy path: killed with -9 while capturing and while uploading, then restarted: everything stored is delivered once',
  { timeout: 150_000 },
  async () => {
    const { home, wav } = setup('nuvra-legacy-crash-');
    const service = await startService(join(home, 'tls'));
    try {
      const uuid = randomUUID();
      const owner = 'tab-1';
      await control(service, 'POST', 'legacy-recordings', { recording_uuid: uuid, client_instance_id: owner, session_uuid: '7c9e6679' });
      // The first completion answers late, so the kill lands between the stored upload and
      // its confirmation.
      await control(service, 'POST', 'faults', { match: { endpoint: 'legacy-complete' }, times: 1, action: { delayMs: 20_000 } });
      const env = legacyEnv(home, wav, service);
      const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v2', 'recordings', uuid);

      let app = harnessProcess(env);
      app.send(configure(service));
      app.send({
        cmd: 'recording_native_capture_start',
        args: { options: { device_id: null, storage: { session_uuid: '7c9e6679', recording_uuid: uuid, owner_client_id: owner } } },
      });
      app.send({ cmd: 'recording_native_sync_worker_start' });
      await until(
        'a completion asked for',
        async () => (await control(service, 'GET', 'log?endpoint=legacy-complete')).entries.length > 0,
        30_000,
        200,
      );
      // Killed while it still captures, a later segment on disk beside the one held unconfirmed.
      await until(
        'a second segment on disk',
        () =>
          existsSync(join(recDir, 'segments')) && readdirSync(join(recDir, 'segments')).filter((f) => /^\d{6}\.pcm$/.test(f)).length >= 2,
        30_000,
        100,
      );
      await app.kill();
      assert.ok(existsSync(recDir));
      // Whole audio on disk is stored, whether or not its metadata was written before the kill.
      const stored = readdirSync(join(recDir, 'segments')).filter((f) => /^\d{6}\.pcm$/.test(f)).length;
      assert.ok(stored >= 1, `segments on disk: ${stored}`);
      let state = await control(service, 'GET', `legacy-recordings/${uuid}`);
      assert.ok(state.confirmed_segment_indexes.length < stored, 'some audio was still to deliver when the process died');

      // Restarted: start-up closes the capture the kill cut short (pending stop with the
      // stored count), the worker delivers what is stored, and a flush declares and removes it.
      app = harnessProcess(env);
      app.send(configure(service, 'legacy-token-2'));
      app.send({ cmd: 'recording_native_sync_worker_start' });
      app.send({ cmd: 'recording_audio_storage_get_recording', args: { recordingUuid: uuid } });
      const record = (await answerAt(app, 2)).ok;
      assert.equal(record.status, 'pending_stop', JSON.stringify(record));
      assert.equal(record.expectedSegmentCount, stored, JSON.stringify(record));
      assert.ok(record.captureClosedAt && record.stopRequestedAt, JSON.stringify(record));
      app.send({ cmd: 'recording_native_outbox_status' });
      await answerAt(app, 3);
      for (let i = 0; i < 20 && existsSync(recDir); i += 1) {
        app.send({ cmd: 'recording_native_sync_worker_flush_once' });
        await answerAt(app, 4 + i);
      }
      await app.kill();
      assert.equal(existsSync(recDir), false, 'the delivered recording was removed locally');
      state = await assertDeliveredOnce(service, uuid, stored);
      assert.equal(state.recording_status, 'closed');
      assert.deepEqual(
        state.stop_counts.filter((n) => n !== stored),
        [],
      );
    } finally {
      service.child.stdin.end();
      service.child.kill();
      rmSync(home, { recursive: true, force: true });
    }
  },
);
