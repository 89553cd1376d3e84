// Long dictation in the real page (prints figures; asserts nothing, but a run that is not
// valid fails): the memory of this app run's own processes while PCM frames stream to the
// page at the device's rate, and how many frames actually arrived. Run under a display:
//   scripts/with-test-env node bench/dictation_page/run.mjs [minutes, default 30] [--warm-up=<minutes>, default 5]
// The budget run is 30 minutes (web-process growth after the 5-minute warm-up ≤ 20 MB);
// make bench runs a 2-minute short form with a 1-minute warm-up.
//
// The run fails, with the reason, when a capture fails to start, when the channel reports an
// error, or when the frames that arrived fall short of the time they cover.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from '../../tests/e2e/lib/app.mjs';
import { mb, memoryByRole } from '../lib/processes.mjs';

const args = process.argv.slice(2);
const minutes = Number(args.find((a) => !a.startsWith('--')) ?? 30);
const warmUpMinutes = Number((args.find((a) => a.startsWith('--warm-up=')) ?? '--warm-up=5').split('=')[1]);
const sampleEveryMs = 10_000;
const captureMs = 4 * 60_000; // a capture ends itself after about 5 minutes: run 4-minute captures back to back

const dir = mkdtempSync(join(tmpdir(), 'nuvra-dictation-bench-'));
const wav = join(dir, 'tone.wav');
// Ten seconds of a 48 kHz stereo tone, looped by the synthetic microphone for the whole run.
const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '10', 'sine', '440']);
if (made.status !== 0) throw new Error(`sox failed: ${made.stderr}`);

const app = await App.start({ env: { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_AT_END: 'loop' }, scriptTimeoutMs: 120_000 });
let failure = null;
try {
  await app.script(`
    window.__bench = { messages: 0, samples: 0, errors: [], stopped: 0, sampleRate: 0 };
    window.__benchRun = async (id) => {
      const host = window.__NUVRA_HOST__;
      const channel = new host.Channel((m) => {
        if (m.type === 'pcm') { window.__bench.messages++; window.__bench.samples += m.samples.length; window.__bench.sampleRate = m.sampleRate; }
        else if (m.type === 'error') window.__bench.errors.push(id + ': ' + m.code);
        else if (m.type === 'stopped') window.__bench.stopped++;
      });
      await host.invoke('dictation_start', { captureId: id, deviceId: null, onPcm: channel });
    };
    window.__benchStop = (id) => window.__NUVRA_HOST__.invoke('dictation_stop', { captureId: id });
    return true;`);
  const progress = () => app.script('return window.__bench;');
  const sample = () => memoryByRole(app.driver.pid);

  const began = Date.now();
  const baseline = sample();
  const samples = []; // { atMs, roles }
  const end = began + minutes * 60_000;
  let captures = 0;
  let streamingMs = 0;
  while (Date.now() < end) {
    const id = `bench-${captures++}`;
    try {
      await app.script(`await window.__benchRun(arguments[0]); return true;`, id);
    } catch (error) {
      throw new Error(`capture ${id} did not start: ${error.message}`);
    }
    const started = Date.now();
    const captureEnd = Math.min(end, started + captureMs);
    while (Date.now() < captureEnd) {
      await new Promise((r) => setTimeout(r, Math.min(sampleEveryMs, captureEnd - Date.now())));
      samples.push({ atMs: Date.now() - began, roles: sample() });
      const seen = await progress();
      if (seen.errors.length) throw new Error(`the capture channel reported ${seen.errors.join(', ')}`);
    }
    await app.script(`await window.__benchStop(arguments[0]); return true;`, id);
    streamingMs += Date.now() - started;
  }
  const seen = await progress();
  if (seen.errors.length) throw new Error(`the capture channel reported ${seen.errors.join(', ')}`);

  const streamedSeconds = seen.sampleRate ? seen.samples / seen.sampleRate : 0;
  console.log(`dictation for ${minutes} min in ${captures} capture(s): ${seen.messages} pcm messages streamed (${(seen.messages / (streamingMs / 1000)).toFixed(0)}/s), ` +
    `${streamedSeconds.toFixed(0)} s of audio at ${seen.sampleRate} Hz for ${(streamingMs / 1000).toFixed(0)} s of capture, ${seen.stopped} stopped`);
  if (streamedSeconds < 0.95 * (streamingMs / 1000) - 2 * captures)
    throw new Error(`only ${streamedSeconds.toFixed(0)} s of audio arrived for ${(streamingMs / 1000).toFixed(0)} s of capture`);

  const warmAt = warmUpMinutes * 60_000;
  const warm = samples.find((s) => s.atMs >= warmAt);
  const last = samples[samples.length - 1];
  console.log(`memory of this run's processes (MB)     start  after warm-up    end   growth after warm-up`);
  for (const [role, label] of [['web', 'web process'], ['app', 'app process'], ['network', 'network process']]) {
    for (const kind of ['rss', 'pss', 'private', 'anonymous']) {
      const at = (s) => (s?.[role] ? s[role][kind] : NaN);
      const growth = warm && warm !== last ? mb(at(last.roles) - at(warm.roles)) : 'n/a';
      console.log(`  ${`${label} ${kind}`.padEnd(34)} ${mb(at(baseline)).padStart(8)} ${(warm ? mb(at(warm.roles)) : 'n/a').padStart(12)} ${mb(at(last?.roles)).padStart(8)} ${String(growth).padStart(10)}`);
    }
  }
  if (warm && warm !== last) {
    const growth = (last.roles.web.private - warm.roles.web.private) / 1024;
    console.log(`web-process growth after the ${warmUpMinutes}-minute warm-up: ${growth.toFixed(1)} MB private, ` +
      `${mb(last.roles.web.rss - warm.roles.web.rss)} MB RSS (budget <= 20 MB)`);
  } else {
    console.log(`the run is not longer than its ${warmUpMinutes}-minute warm-up: no growth figure`);
  }
} catch (error) {
  failure = error;
} finally {
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
if (failure) {
  console.error(`dictation bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
