import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, control, controlBytes, harnessProcess, deliverUntilRemoved, segmentsWritten, until } from './lib/service.mjs';
import { randomUUID } from 'node:crypto';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test(
  'killed with -9 while recording and while delivering, every segment still reaches the service exactly once',
  { timeout: 120_000 },
  async () => {
    const home = mkdtempSync(join(tmpdir(), 'nuvra-crash-'));
    const service = await startService(join(home, 'tls'));
    try {
      const wav = join(home, 'tone.wav');
      assert.equal(spawnSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '120', 'sine', '523']).status, 0);
      const recording = randomUUID();
      const session = randomUUID();
      const client = randomUUID();
      await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
      // One in four service answers fails, so deliveries are cut at every step.
      await control(service, 'POST', 'faults', { match: { endpoint: 'complete' }, probability: 0.25, action: { status: 503 } });
      await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, probability: 0.25, action: { reset: true } });
      const env = {
        ...process.env,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_RUNTIME_DIR: home,
        NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
        NUVRA_AUDIO_INPUT_PACING: '8x',
        NUVRA_TEST_CA_FILE: service.ca,
      };
      const configure = {
        cmd: 'audio_v3_delivery_configure',
        args: {
          config: {
            api_base_url: `https://localhost:${service.port}`,
            session_token: 'test-token',
            desktop_version: '0.5.2',
          },
        },
      };
      const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);

      // Run 1: record with delivery running, killed mid-recording.
      let app = harnessProcess(env);
      app.send(configure);
      app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: recording, device_id: null } } });
      app.send({
        cmd: 'audio_v3_recording_set_delivery_context',
        args: { options: { recording_id: recording, session_uuid: session, client_instance_id: client } },
      });
      app.send({ cmd: 'audio_v3_delivery_worker_start' });
      // Killed once three segments are written and an upload has reached the service, however
      // slowly a loaded machine gets there.
      const requests = async () => (await control(service, 'GET', `log?recording=${recording}`)).entries;
      await until(
        'three segments written and one uploaded',
        async () => segmentsWritten(recDir) >= 3 && (await requests()).some((e) => e.endpoint === 'storage'),
      );
      await app.kill();
      assert.ok(existsSync(recDir), 'the recording was on disk when the process died');

      // Runs 2-3: start, let the worker deliver a little (one request, then three), kill again.
      // Each upload is held a second, so the kill lands while there is still audio to deliver:
      // on loopback a worker left alone delivers everything before the kill arrives.
      await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, action: { delayMs: 1000 } });
      for (const more of [1, 3]) {
        const before = (await requests()).length;
        app = harnessProcess(env);
        app.send(configure);
        app.send({ cmd: 'audio_v3_delivery_worker_start' });
        await until(`${more} more delivery requests`, async () => (await requests()).length >= before + more);
        await app.kill();
        assert.ok(existsSync(recDir), `killed with audio still to deliver (run after ${more} more requests)`);
      }

      // Last run: no faults, until the directory is removed.
      await deliverUntilRemoved(service, env, configure, recDir);
      assert.equal(existsSync(recDir), false, 'the delivered recording was removed locally');

      const state = await control(service, 'GET', `recordings/${recording}`);
      const stopped = state.stop_segment_count;
      const confirmed = state.confirmed_segment_indexes;
      assert.ok(stopped >= 1, JSON.stringify(state).slice(0, 500));
      assert.deepEqual(confirmed, [...Array(stopped).keys()], 'every index below the stop count confirmed');
      assert.ok('uploads_after_confirmation' in state, Object.keys(state).join());
      assert.deepEqual(
        Object.values(state.uploads_after_confirmation).filter((n) => n > 0),
        [],
        'no upload after confirmation',
      );
      assert.equal(state.segments.length, stopped);
      const violations = await control(service, 'GET', 'violations');
      assert.deepEqual(violations.violations, []);
    } finally {
      service.child.stdin.end();
      service.child.kill();
      rmSync(home, { recursive: true, force: true });
    }
  },
);

test(
  'a full disk during recording leaves no half-written file and every written segment is delivered once',
  { timeout: 120_000 },
  async (t) => {
    const home = mkdtempSync(join(tmpdir(), 'nuvra-full-'));
    const data = join(home, 'data');
    spawnSync('mkdir', ['-p', data]);
    // 1.2 MB holds three segments with their manifests, not the ten this recording wants.
    const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1200k', 'tmpfs', data]);
    if (mounted.status !== 0) {
      rmSync(home, { recursive: true, force: true });
      t.skip('cannot mount a tmpfs here (needs root)');
      return;
    }
    const service = await startService(join(home, 'tls'));
    try {
      const wav = join(home, 'tone.wav');
      assert.equal(spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '120', 'sine', '523']).status, 0);
      const recording = randomUUID();
      const session = randomUUID();
      const client = randomUUID();
      await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
      const env = {
        ...process.env,
        XDG_DATA_HOME: data,
        XDG_RUNTIME_DIR: home,
        NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
        NUVRA_AUDIO_INPUT_PACING: '10x',
        NUVRA_TEST_CA_FILE: service.ca,
      };
      const recDir = join(data, 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);
      let app = harnessProcess(env);
      app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: recording, device_id: null } } });
      app.send({
        cmd: 'audio_v3_recording_set_delivery_context',
        args: { options: { recording_id: recording, session_uuid: session, client_instance_id: client } },
      });
      // Asks for the level until the full disk shows in it (each answer before the next ask),
      // then stops and waits for the stop's answer.
      const answered = (n) => until(`answer ${n} of the harness`, () => app.answers().length >= n);
      await answered(2);
      let failing = false;
      for (const deadline = Date.now() + 60_000; !failing && Date.now() < deadline; ) {
        const asked = app.answers().length;
        app.send({ cmd: 'audio_v3_recorder_level' });
        await answered(asked + 1);
        failing = app.answers().at(-1).ok?.storage_failing === true;
      }
      app.send({ cmd: 'audio_v3_recorder_stop' });
      const stopped = app.answers().length + 1;
      await answered(stopped);
      const answers = app.answers();
      await app.kill();
      assert.equal(answers[0].ok.active, true, JSON.stringify(answers[0]));
      assert.equal(failing, true, 'the full disk is reported while recording');
      assert.ok(existsSync(recDir));
      assert.deepEqual(
        readdirSync(recDir).filter((f) => f.includes('.partial')),
        [],
        'no half-written file is left',
      );
      const onDisk = readdirSync(recDir)
        .filter((f) => /^\d{6}\.wav$/.test(f))
        .sort();
      assert.ok(onDisk.length >= 1);

      // Segments the full disk refused are counted as lost (the service closes the recording
      // after its grace period); every segment that reached the disk must be delivered once.
      const written = onDisk.map((f) => Number(f.slice(0, 6)));
      app = harnessProcess(env);
      app.send({
        cmd: 'audio_v3_delivery_configure',
        args: {
          config: {
            api_base_url: `https://localhost:${service.port}`,
            session_token: 'test-token',
            desktop_version: '0.5.2',
          },
        },
      });
      app.send({ cmd: 'audio_v3_delivery_worker_start' });
      let state;
      // The assertions below say what is missing if the time runs out.
      await until(
        'every written segment confirmed',
        async () => {
          state = await control(service, 'GET', `recordings/${recording}`);
          return written.every((i) => state.confirmed_segment_indexes.includes(i));
        },
        60_000,
        500,
      ).catch(() => {});
      await app.kill();
      assert.deepEqual(
        written.filter((i) => !state.confirmed_segment_indexes.includes(i)),
        [],
        JSON.stringify(state).slice(0, 400),
      );
      assert.ok(state.stop_segment_count >= written.length);
      assert.deepEqual(
        Object.values(state.uploads_after_confirmation).filter((n) => n > 0),
        [],
      );
      assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
    } finally {
      service.child.stdin.end();
      service.child.kill();
      spawnSync('umount', [data]);
      rmSync(home, { recursive: true, force: true });
    }
  },
);

test('an upload that stalls past the 30-second time-out is retried and delivered once', { timeout: 150_000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-stall-'));
  const service = await startService(join(home, 'tls'));
  try {
    const wav = join(home, 'tone.wav');
    assert.equal(spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '60', 'sine', '523']).status, 0);
    const recording = randomUUID();
    const session = randomUUID();
    const client = randomUUID();
    await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
    // The first presigned upload never answers: 35 s of silence, longer than the 30 s time-out.
    await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, times: 1, action: { delayMs: 35_000, stall: true } });
    const env = {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
      NUVRA_AUDIO_INPUT_PACING: '10x',
      NUVRA_TEST_CA_FILE: service.ca,
    };
    const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);
    const app = harnessProcess(env);
    app.send({
      cmd: 'audio_v3_delivery_configure',
      args: {
        config: {
          api_base_url: `https://localhost:${service.port}`,
          session_token: 'test-token',
          desktop_version: '0.5.2',
        },
      },
    });
    app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: recording, device_id: null } } });
    app.send({
      cmd: 'audio_v3_recording_set_delivery_context',
      args: { options: { recording_id: recording, session_uuid: session, client_instance_id: client } },
    });
    app.send({ cmd: 'audio_v3_delivery_worker_start' });
    await until('three segments written', () => segmentsWritten(recDir) >= 3);
    app.send({ cmd: 'audio_v3_recorder_stop' });
    await until('the recording delivered and removed', () => !existsSync(recDir), 110_000, 500).catch(() => {});
    await app.kill();
    const state = await control(service, 'GET', `recordings/${recording}`);
    assert.equal(existsSync(recDir), false, JSON.stringify(state).slice(0, 400));
    assert.deepEqual(state.confirmed_segment_indexes, [...Array(state.stop_segment_count).keys()]);
    assert.deepEqual(
      Object.values(state.uploads_after_confirmation).filter((n) => n > 0),
      [],
    );
    assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
  } finally {
    service.child.stdin.end();
    service.child.kill();
    rmSync(home, { recursive: true, force: true });
  }
});

// The PCM the recorder writes for a 16 kHz mono 16-bit source: each sample goes through the
// float capture path and back (negative values exactly, the others scaled by 32767/32768 and
// cut toward zero, in single precision).
function expectedPcm(wavPath) {
  const wav = readFileSync(wavPath);
  let at = 12;
  while (at + 8 <= wav.length && wav.toString('ascii', at, at + 4) !== 'data') at += 8 + wav.readUInt32LE(at + 4);
  const data = wav.subarray(at + 8, at + 8 + wav.readUInt32LE(at + 4));
  const out = Buffer.alloc(data.length);
  for (let i = 0; i + 1 < data.length; i += 2) {
    const f = Math.fround(data.readInt16LE(i) / 32768);
    out.writeInt16LE(f < 0 ? Math.trunc(Math.fround(f * 32768)) : Math.trunc(Math.fround(f * 32767)), i);
  }
  return out;
}

// Every delivered segment is the source's audio, each at its place: a segment holds the
// 10 s that follow the previous one (a dropped capture buffer may leave a gap between two
// segments, never inside one), and only the last may be shorter.
async function assertDeliveredAudioIsTheSource(service, recording, source) {
  const state = await control(service, 'GET', `recordings/${recording}`);
  const count = state.stop_segment_count;
  assert.ok(count >= 1, JSON.stringify(state).slice(0, 400));
  assert.deepEqual(state.confirmed_segment_indexes, [...Array(count).keys()], 'every index below the stop count confirmed');
  let from = 0;
  for (let index = 0; index < count; index += 1) {
    const bytes = await controlBytes(service, `recordings/${recording}/segments/${index}`);
    assert.ok(bytes.length > 0 && (bytes.length === 320_000 || index === count - 1), `segment ${index}: ${bytes.length} bytes`);
    const offset = source.indexOf(bytes.subarray(0, 64), from);
    assert.ok(offset >= from, `segment ${index} is not the source's audio after segment ${index - 1}`);
    assert.ok(source.subarray(offset, offset + bytes.length).equals(bytes), `segment ${index} differs from the source`);
    from = offset + bytes.length;
  }
  assert.deepEqual(
    Object.values(state.uploads_after_confirmation).filter((n) => n > 0),
    [],
    'no upload after confirmation',
  );
  assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
}

// Killed at exact moments of recording and delivery; the next start recovers the recording
// and delivers it, and what the service holds is the recorded audio.
test(
  'killed between a rename and its manifest, during the final manifest, during stop and during an upload, the audio still arrives whole',
  { timeout: 170_000 },
  async () => {
    const home = mkdtempSync(join(tmpdir(), 'nuvra-kill-'));
    const service = await startService(join(home, 'tls'));
    try {
      const wav = join(home, 'noise.wav');
      assert.equal(
        spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '60', 'whitenoise', 'vol', '0.5']).status,
        0,
      );
      const source = expectedPcm(wav);
      const configure = {
        cmd: 'audio_v3_delivery_configure',
        args: {
          config: {
            api_base_url: `https://localhost:${service.port}`,
            session_token: 'test-token',
            desktop_version: '0.5.2',
          },
        },
      };
      const baseEnv = {
        ...process.env,
        XDG_RUNTIME_DIR: home,
        NUVRA_TEST_HOOKS: '1',
        NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
        NUVRA_AUDIO_INPUT_PACING: '4x',
        NUVRA_TEST_CA_FILE: service.ca,
      };
      const scenarios = [
        { name: 'segment renamed, manifest not yet written', killAt: 'renamed:000002.wav', stopAfterSegments: null },
        { name: 'half-way through the final manifest', killAt: 'manifest:stopped', stopAfterSegments: 1 },
        // The kill a moment after the stop is sent, wherever the stop then is: the moment is
        // the scenario's input, not a wait for a state (the hooks above pin the exact points).
        { name: 'during stop', killAt: null, stopAfterSegments: 1, killAfterStopMs: 5 },
        { name: 'during an upload', killAt: null, stopAfterSegments: 1, killDuringUpload: true },
      ];
      for (const [n, scenario] of scenarios.entries()) {
        await control(service, 'DELETE', 'faults');
        const data = join(home, `data-${n}`);
        const env = { ...baseEnv, XDG_DATA_HOME: data };
        const recording = randomUUID();
        const session = randomUUID();
        const client = randomUUID();
        await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
        const recDir = join(data, 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);

        if (scenario.killDuringUpload)
          await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, action: { delayMs: 3000 } });
        let app = harnessProcess(scenario.killAt ? { ...env, NUVRA_TEST_KILL_AT: scenario.killAt } : env);
        if (scenario.killDuringUpload) app.send(configure);
        app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: recording, device_id: null } } });
        app.send({
          cmd: 'audio_v3_recording_set_delivery_context',
          args: { options: { recording_id: recording, session_uuid: session, client_instance_id: client } },
        });
        if (scenario.killDuringUpload) app.send({ cmd: 'audio_v3_delivery_worker_start' });
        // Stopped with a segment and a part of the next one written.
        if (scenario.stopAfterSegments !== null) {
          await until(`${scenario.name}: a segment written`, () => segmentsWritten(recDir) >= scenario.stopAfterSegments);
          app.send({ cmd: 'audio_v3_recorder_stop' });
        }
        if (scenario.killAfterStopMs !== undefined) {
          await sleep(scenario.killAfterStopMs);
          await app.kill();
        } else if (scenario.killDuringUpload) {
          // Killed while the service holds an upload's body without answering (its 3 s delay).
          const stored = async () =>
            Object.values((await control(service, 'GET', `recordings/${recording}`)).upload_counts ?? {}).reduce((a, b) => a + b, 0);
          await until(
            `${scenario.name}: an upload in flight`,
            async () =>
              (await control(service, 'GET', `log?endpoint=storage&recording=${recording}`)).entries.some((e) => e.status === undefined),
            30_000,
          );
          const before = await stored();
          await app.kill();
          // The storage keeps a body it had whole even though its sender died; the next run
          // starts once it has, so that late write is not taken for an upload of the next run.
          await until(`${scenario.name}: the interrupted upload stored`, async () => (await stored()) > before, 30_000);
        } else {
          const ended = await Promise.race([app.exited, sleep(30_000).then(() => null)]);
          assert.equal(ended?.signal, 'SIGKILL', `${scenario.name}: the process reached its kill point`);
        }
        assert.ok(existsSync(recDir), `${scenario.name}: the recording was on disk when the process died`);

        await deliverUntilRemoved(service, env, configure, recDir);
        assert.equal(existsSync(recDir), false, `${scenario.name}: the delivered recording was removed locally`);
        await assertDeliveredAudioIsTheSource(service, recording, source);
      }
    } finally {
      service.child.stdin.end();
      service.child.kill();
      rmSync(home, { recursive: true, force: true });
    }
  },
);
