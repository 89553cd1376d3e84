// Quitting while a session records: the exit stops the recording, writes its last segment
// and manifest, and declares the stop to the service before the process ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LoadedHarness } from './lib/capture_load.mjs';
import { control, startService } from './lib/service.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');

test(
  'the exit during a recording stops it and declares the stop to the service before the process ends',
  { timeout: 120_000 },
  async () => {
    const home = mkdtempSync(join(tmpdir(), 'nuvra-quit-'));
    const service = await startService(join(home, 'tls'));
    try {
      const wav = join(home, 'tone.wav');
      assert.equal(spawnSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '60', 'sine', '523']).status, 0);
      const [recording, session, client] = [randomUUID(), randomUUID(), randomUUID()];
      await control(service, 'POST', 'recordings', { recording_uuid: recording, client_instance_id: client, session_uuid: session });
      const env = {
        ...process.env,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_RUNTIME_DIR: home,
        NUVRA_LOG: 'stderr',
        NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
        NUVRA_AUDIO_INPUT_PACING: '4x',
        NUVRA_TEST_CA_FILE: service.ca,
      };
      const h = new LoadedHarness(harness, env, { fsyncDelayUs: 0 });
      await h.call('audio_v3_delivery_configure', {
        config: { api_base_url: `https://localhost:${service.port}`, session_token: 'test-token', desktop_version: '0.5.2' },
      });
      assert.equal((await h.call('audio_v3_recorder_start', { options: { recording_id: recording, device_id: null } })).ok?.active, true);
      await h.call('audio_v3_recording_set_delivery_context', {
        options: { recording_id: recording, session_uuid: session, client_instance_id: client },
      });
      await h.call('audio_v3_delivery_worker_start');
      const dir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', recording);
      while (!existsSync(join(dir, '000001.wav'))) await new Promise((r) => setTimeout(r, 100));

      // End of input is the harness's quit: what the app does once its exit is decided.
      const before = Date.now();
      const exited = await h.close();
      const took = Date.now() - before;
      assert.equal(exited.code, 0, h.stderr.slice(-2000));
      assert.ok(took < 16_000, `the exit waited ${took} ms, at most 15 s`);

      const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
      assert.equal(manifest.status, 'stopped', 'the recording was stopped, its manifest final');
      assert.ok(manifest.segment_count >= 3, `segments ${manifest.segment_count}: the last, partial one written too`);
      const state = await control(service, 'GET', `recordings/${recording}`);
      assert.equal(state.stop_segment_count, manifest.segment_count, 'the service heard the stop, with every segment counted');
      assert.match(h.stderr, /audio_v3 delivery at exit: 1 stop\(s\) declared/);
    } finally {
      service.child.stdin.end();
      service.child.kill();
      rmSync(home, { recursive: true, force: true });
    }
  },
);
