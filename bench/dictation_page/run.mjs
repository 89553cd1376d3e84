// Long dictation in the real page (prints figures; asserts nothing, but a run that is not
// valid fails): the memory of this app run's own processes while PCM frames stream to the
// page at the device's rate, its growth as a slope over every sample, how many frames
// actually arrived, and the whole app's CPU (all its processes) while streaming against the
// same page idle in the same run, and against the floor of the same run: the audio server's own
// recorder (parecord) recording the same microphone at dictation's rate, with the audio server's
// share (counted while dictating too). The microphone is a private PulseAudio one playing a tone
// (tests/e2e/lib/pulse.mjs). Run under a display:
//   scripts/with-test-env node bench/dictation_page/run.mjs [minutes, default 30] [--warm-up=<minutes>, default 5]
// The budget run is 30 minutes (web-process growth after the 5-minute warm-up ≤ 20 MB);
// make bench runs a 2-minute short form with a 1-minute warm-up.
//
// The run fails, with the reason, when a capture fails to start or stop, or when the audio
// that arrived falls short of 95 % of the time it covers. A capture the channel reports lost
// (on a loaded machine the capture can fall behind and overrun its buffers) is counted, printed with its time, and followed by the next capture.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from '../../tests/e2e/lib/app.mjs';
import { PrivatePulse } from '../../tests/e2e/lib/pulse.mjs';
import { parecordFloor } from '../lib/audio_floor.mjs';
import { cpuByProcess, cpuPercent, mb, memoryByRole, percent, processCpuMs, settled, slope } from '../lib/processes.mjs';

const args = process.argv.slice(2);
const minutes = Number(args.find((a) => !a.startsWith('--')) ?? 30);
const warmUpMinutes = Number((args.find((a) => a.startsWith('--warm-up=')) ?? '--warm-up=5').split('=')[1]);
const sampleEveryMs = 10_000;
const idleMs = 20_000; // the anchor: the same page, idle once it has settled, before the first capture
const captureMs = 4 * 60_000; // a capture ends itself after about 5 minutes: run 4-minute captures back to back

const dir = mkdtempSync(join(tmpdir(), 'nuvra-dictation-bench-'));
const tone = join(dir, 'tone.raw');
// Ten seconds of a 48 kHz stereo tone, looped into the microphone for the whole run.
const made = spawnSync('sox', [
  '-n',
  '-r',
  '48000',
  '-c',
  '2',
  '-b',
  '16',
  '-e',
  'signed',
  '-t',
  'raw',
  tone,
  'synth',
  '10',
  'sine',
  '440',
]);
if (made.status !== 0) throw new Error(`sox failed: ${made.stderr}`);
const pulse = await PrivatePulse.start();
pulse.play(readFileSync(tone));

const app = await App.start({ env: { ...pulse.env }, scriptTimeoutMs: 120_000 });
let failure = null;
try {
  await app.script(`
    window.__bench = { messages: 0, samples: 0, errors: [], stopped: 0, sampleRate: 0 };
    window.__benchRun = async (id) => {
      const host = window.__NUVRA_HOST__;
      const channel = new host.Channel((m) => {
        if (m.type === 'pcm') { window.__bench.messages++; window.__bench.samples += m.samples.length; window.__bench.sampleRate = m.sampleRate; }
        else if (m.type === 'error') window.__bench.errors.push({ id, code: m.code, at: Date.now() });
        else if (m.type === 'stopped') window.__bench.stopped++;
      });
      await host.invoke('dictation_start', { captureId: id, deviceId: null, onPcm: channel });
    };
    window.__benchStop = (id) => window.__NUVRA_HOST__.invoke('dictation_stop', { captureId: id });
    return true;`);
  const progress = () => app.script('return window.__bench;');
  const sample = () => memoryByRole(app.driver.pid, { privateAnonymous: true });

  const appPid = app.driver.pid;
  // The anchor is the page at rest: measured once its start-up work is over (loading, the first
  // checks), not in the seconds right after the start.
  const settledInMs = await settled(appPid);
  const idleFrom = { at: Date.now(), cpu: cpuByProcess(appPid) };
  await new Promise((r) => setTimeout(r, idleMs));
  const idle = cpuPercent(idleFrom.cpu, cpuByProcess(appPid), Date.now() - idleFrom.at);
  const streaming = { ms: 0, shares: { app: 0, web: 0, network: 0, total: 0 }, audioServerMs: 0 }; // CPU-ms while capturing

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
    const cpuFrom = cpuByProcess(appPid);
    const audioServerFrom = processCpuMs(pulse.daemon.pid);
    const captureEnd = Math.min(end, started + captureMs);
    let ended = null;
    while (Date.now() < captureEnd && !ended) {
      await new Promise((r) => setTimeout(r, Math.min(sampleEveryMs, captureEnd - Date.now())));
      samples.push({ atMs: Date.now() - began, roles: sample() });
      ended = (await progress()).errors.find((e) => e.id === id);
    }
    const cpuMs = Date.now() - started;
    const share = cpuPercent(cpuFrom, cpuByProcess(appPid), cpuMs);
    for (const k of Object.keys(streaming.shares)) streaming.shares[k] += (share[k] * cpuMs) / 100;
    streaming.ms += cpuMs;
    streaming.audioServerMs += processCpuMs(pulse.daemon.pid) - audioServerFrom;
    // A capture that ended by itself is still the page's until it is stopped (the stop may
    // then answer with how it ended).
    try {
      await app.script(`await window.__benchStop(arguments[0]); return true;`, id);
    } catch (error) {
      if (!ended) throw new Error(`capture ${id} did not stop: ${error.message}`);
    }
    if (ended) {
      console.log(`capture ${id} ended with ${ended.code} at ${((ended.at - began) / 60_000).toFixed(1)} min; starting the next one`);
      streamingMs += ended.at - started;
    } else {
      streamingMs += Date.now() - started;
    }
  }
  const seen = await progress();

  const streamedSeconds = seen.sampleRate ? seen.samples / seen.sampleRate : 0;
  console.log(
    `dictation for ${minutes} min in ${captures} capture(s): ${seen.messages} pcm messages streamed (${(seen.messages / (streamingMs / 1000)).toFixed(0)}/s), ` +
      `${streamedSeconds.toFixed(0)} s of audio at ${seen.sampleRate} Hz for ${(streamingMs / 1000).toFixed(0)} s of capture, ${seen.stopped} stopped, ${seen.errors.length} lost`,
  );
  if (streamedSeconds < 0.95 * (streamingMs / 1000))
    throw new Error(`only ${streamedSeconds.toFixed(0)} s of audio arrived for ${(streamingMs / 1000).toFixed(0)} s of capture`);

  const streamingShare = Object.fromEntries(Object.entries(streaming.shares).map(([k, v]) => [k, (v * 100) / streaming.ms]));
  console.log(
    `whole-app CPU, share of one core: dictating ${percent(streamingShare)} against the same page idle ${percent(idle)} ` +
      `(budget: dictating <= 5 % at 100 messages/s; idle measured ${idleMs / 1000} s from ${(settledInMs / 1000).toFixed(1)} s after the start, once settled)`,
  );
  // The floor at the rate dictation streamed at, once the app no longer captures.
  const floor = await parecordFloor(pulse, dir, 20_000, seen.sampleRate || 48_000);
  const audioServer = (streaming.audioServerMs * 100) / streaming.ms;
  const dictating = streamingShare.total + audioServer;
  console.log(
    `the floor, parecord --rate=${floor.rate} --channels=1 --format=s16le recording the same microphone: ${floor.total.toFixed(1)} % of one core ` +
      `(parecord ${floor.recorder.toFixed(1)}, audio server ${floor.server.toFixed(1)}); ${floor.load}`,
  );
  console.log(
    `dictating: app+web+network ${streamingShare.total.toFixed(1)} % + audio server ${audioServer.toFixed(1)} % = ${dictating.toFixed(1)} % of one core ` +
      `(budget <= 5 %${dictating > 5 ? `, over by ${(dictating - 5).toFixed(1)} points` : ''}), ${(dictating / floor.total).toFixed(2)}× the floor`,
  );

  const warmAt = warmUpMinutes * 60_000;
  const warm = samples.find((s) => s.atMs >= warmAt);
  const last = samples[samples.length - 1];
  console.log(`memory of this run's processes (MB)     start  after warm-up    end   growth after warm-up`);
  for (const [role, label] of [
    ['web', 'web process'],
    ['app', 'app process'],
    ['network', 'network process'],
  ]) {
    for (const kind of ['rss', 'pss', 'private', 'anonymous', 'privateAnonymous']) {
      const at = (s) => (s?.[role] ? s[role][kind] : NaN);
      const growth = warm && warm !== last ? mb(at(last.roles) - at(warm.roles)) : 'n/a';
      console.log(
        `  ${`${label} ${kind}`.padEnd(34)} ${mb(at(baseline)).padStart(8)} ${(warm ? mb(at(warm.roles)) : 'n/a').padStart(12)} ${mb(at(last?.roles)).padStart(8)} ${String(growth).padStart(10)}`,
      );
    }
  }
  if (warm && warm !== last) {
    // What grows is what the process allocates and keeps (private anonymous), not shared
    // library pages that turn private as other web processes of the machine end.
    const growth = (last.roles.web.privateAnonymous - warm.roles.web.privateAnonymous) / 1024;
    console.log(
      `web-process growth after the ${warmUpMinutes}-minute warm-up: ${growth.toFixed(1)} MB private anonymous ` +
        `(${mb(last.roles.web.private - warm.roles.web.private)} MB private with file pages), ` +
        `${mb(last.roles.web.rss - warm.roles.web.rss)} MB RSS (budget <= 20 MB)`,
    );
  } else {
    console.log(`the run is not longer than its ${warmUpMinutes}-minute warm-up: no growth figure`);
  }
  // Growth as the slope of a straight line fitted to every sample, not two end points
  // that a garbage collection or a cache fill can move either way.
  for (const [label, from] of [
    ['every sample', 0],
    ['the samples after the warm-up', warmAt],
  ]) {
    const points = samples
      .filter((s) => s.atMs >= from && s.roles.web)
      .map((s) => ({ x: s.atMs / 3_600_000, y: s.roles.web.privateAnonymous / 1024 }));
    const perHour = slope(points);
    console.log(
      `web-process private anonymous memory growth, slope over ${label} (${points.length} samples): ` +
        `${Number.isFinite(perHour) ? perHour.toFixed(1) : 'n/a'} MB/hour (budget <= 20 MB over an hour)`,
    );
  }
} catch (error) {
  failure = error;
} finally {
  await app.stop();
  await pulse.stop();
  rmSync(dir, { recursive: true, force: true });
}
if (failure) {
  console.error(`dictation bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
