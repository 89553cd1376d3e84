// The native delivery's bodies against the service description: the local service runs
// strict (lib/service.mjs), so an incident, a heartbeat or a status request the document does
// not describe is a violation here, as it would be a refusal by a service holding to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, control, contractViolations, harnessProcess, segmentsWritten, until } from './lib/service.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the native incidents of a recording the service no longer takes match the description', { timeout: 120_000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-contract-'));
  const service = await startService(join(home, 'tls'));
  try {
    const wav = join(home, 'tone.wav');
    assert.equal(spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '30', 'sine', '440']).status, 0);
    const recording = randomUUID();
    const session = randomUUID();
    const client = randomUUID();
    // The service already holds the recording as done: the heartbeat's answer invalidates it
    // and its segments are refused, so the worker reports both as incidents.
    await control(service, 'POST', 'recordings', {
      recording_uuid: recording,
      client_instance_id: client,
      session_uuid: session,
      status: 'done',
    });
    const env = {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
      NUVRA_AUDIO_INPUT_PACING: '10x',
      NUVRA_TEST_CA_FILE: service.ca,
    };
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
    const codes = async () => (await control(service, 'GET', `recordings/${recording}`)).incidents.map((i) => i.code);
    // Stopped once a segment is written (one the service will refuse), or the worker has
    // already reported the recording blocked.
    const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);
    await until('a segment written', async () => segmentsWritten(recDir) >= 1 || (await codes()).includes('tauri_delivery_blocked'));
    app.send({ cmd: 'audio_v3_recorder_stop' });
    const deadline = Date.now() + 90_000;
    while (!(await codes()).includes('tauri_delivery_blocked') && Date.now() < deadline) await sleep(500);
    await app.kill();
    const state = await control(service, 'GET', `recordings/${recording}`);
    assert.ok(
      state.incidents.some((i) => i.code === 'tauri_delivery_blocked' && i.source === 'tauri'),
      JSON.stringify(state.incidents),
    );
    assert.ok(
      state.incidents.every((i) => !JSON.parse(i.raw).occurred_at),
      'the native client sends no timestamp',
    );
    assert.deepEqual(await contractViolations(service), []);
    assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
  } finally {
    service.child.stdin.end();
    service.child.kill();
    rmSync(home, { recursive: true, force: true });
  }
});
