// Soak: hundreds of SIGKILLs of the command harness while it records and delivers under
// faults; then checks that every index below the stop count reached the service exactly
// once. Not part of `make test` (it runs for many minutes).
//   scripts/with-test-env node tests/e2e/soak/delivery_soak.mjs [kills, default 200]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { startService, control, harnessProcess, deliverUntilRemoved } from '../lib/service.mjs';

const kills = Number(process.argv[2] || 200);
const home = mkdtempSync(join(tmpdir(), 'nuvra-soak-'));
const service = await startService(join(home, 'tls'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failed = false;
try {
  const wav = join(home, 'tone.wav');
  spawnSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '600', 'sine', '523']);
  const recording = randomUUID();
  const session = randomUUID();
  const client = randomUUID();
  await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
  await control(service, 'POST', 'faults', { match: { endpoint: 'complete' }, probability: 0.2, action: { status: 503 } });
  await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, probability: 0.2, action: { reset: true } });
  const env = { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: home,
    NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_PACING: '8x', NUVRA_TEST_CA_FILE: service.ca };
  const configure = { cmd: 'audio_v3_delivery_configure', args: { config: {
    api_base_url: `https://localhost:${service.port}`, session_token: 'soak-token', desktop_version: '0.5.2' } } };
  const recDir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);
  for (let i = 0; i < kills; i++) {
    const app = harnessProcess(env);
    app.send(configure);
    if (i === 0) {
      app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: recording, device_id: null } } });
      app.send({ cmd: 'audio_v3_recording_set_delivery_context', args: { options: { recording_id: recording, session_uuid: session, client_instance_id: client } } });
    }
    app.send({ cmd: 'audio_v3_delivery_worker_start' });
    await sleep(i === 0 ? 6000 : 200 + Math.random() * 1500);
    await app.kill();
    if (i % 20 === 0) console.log(`kill ${i + 1}/${kills}`);
  }
  await deliverUntilRemoved(service, env, configure, recDir, { timeoutMs: 120_000, pollMs: 500 });
  const state = await control(service, 'GET', `recordings/${recording}`);
  const expected = [...Array(state.stop_segment_count).keys()];
  const again = Object.values(state.uploads_after_confirmation).filter((n) => n > 0).length;
  const violations = (await control(service, 'GET', 'violations')).violations;
  console.log(`kills: ${kills}; segments: ${state.stop_segment_count}; confirmed: ${state.confirmed_segment_indexes.length}; ` +
    `uploads after confirmation: ${again}; violations: ${violations.length}; local folder left: ${existsSync(recDir)}`);
  failed = JSON.stringify(state.confirmed_segment_indexes) !== JSON.stringify(expected) || again > 0 || violations.length > 0;
} finally {
  service.child.stdin.end();
  service.child.kill();
  rmSync(home, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
