// Crash soak of the recording path: the command harness records long recordings from the
// synthetic microphone and delivers them to the fake service under faults, and is killed
// with SIGKILL again and again: while recording, right after a stop, while uploading and
// while it starts up and recovers. At the end every recording must have reached the
// service exactly once, whole, and its audio must be the source's, sample for sample.
import { spawnSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { startService, control, controlBytes, harnessProcess, deliverUntilRemoved } from '../lib/service.mjs';
import { canonical, wavData } from '../lib/wav.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SEGMENT_BYTES = 320000;

// The synthetic microphone plays the 16 kHz source in callbacks of 4,096 frames; a buffer
// the recorder drops is one of them.
const CALLBACK_BYTES = 4096 * 2;

// The delivered audio against the source, allowing for at most `allowed` whole callback
// buffers missing: same, and how many are missing.
function compareAllowingGaps(audio, expected, allowed) {
  let missing = 0;
  for (let a = 0, e = 0; a < audio.length; a += CALLBACK_BYTES, e += CALLBACK_BYTES) {
    const block = audio.subarray(a, a + CALLBACK_BYTES);
    const at = (skip) => expected.subarray(e + skip * CALLBACK_BYTES, e + skip * CALLBACK_BYTES + block.length);
    let skip = 0;
    while (skip <= allowed - missing && !block.equals(at(skip))) skip += 1;
    if (skip > allowed - missing) return { same: false, missing };
    missing += skip;
    e += skip * CALLBACK_BYTES;
  }
  return { same: true, missing };
}

// Where delivered audio first departs from the source, and by how much it is shifted from
// there on if it is the source's again later (what dropped buffers look like).
function whereChanged(audio, expected) {
  let at = 0;
  const n = Math.min(audio.length, expected.length);
  while (at < n && audio[at] === expected[at]) at += 1;
  at -= at % 2;
  const probe = audio.subarray(at, Math.min(at + 3200, audio.length));
  let shift = null;
  if (probe.length > 0) {
    const found = expected.indexOf(probe, at);
    if (found >= 0) shift = (found - at) / 2;
  }
  return { seconds: audio.length / 32000, firstDifferenceAt: at / 32000, shiftedBySamples: shift };
}

// kills: how many SIGKILLs in all; seconds: the length of each recording's source;
// pacing: how much faster than real time the synthetic microphone plays.
// uploads, recoveries: the lives after each recording that are killed while delivering and
// while starting up.
export async function runSoak({
  kills = 1000,
  seconds = 130,
  pacing = 12,
  faultRate = 0.2,
  uploads = 8,
  recoveries = 3,
  log = console.log,
} = {}) {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-soak-'));
  const service = await startService(join(home, 'tls'));
  const started = Date.now();
  try {
    const wav = join(home, 'source.wav');
    const made = spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'pinknoise', 'vol', '0.5']);
    if (made.status !== 0) throw new Error('sox: ' + made.stderr);
    // The synthetic microphone plays the source once, then silence until the stop.
    const source = canonical(wavData(wav));
    const expected = Buffer.concat([source, Buffer.alloc(32000 * 60)]);
    await control(service, 'POST', 'faults', { match: { endpoint: 'complete' }, probability: faultRate, action: { status: 503 } });
    await control(service, 'POST', 'faults', { match: { endpoint: 'storage' }, probability: faultRate, action: { reset: true } });
    await control(service, 'POST', 'faults', { match: { endpoint: 'upload-url' }, probability: faultRate / 2, action: { status: 500 } });
    const env = {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
      NUVRA_AUDIO_INPUT_PACING: `${pacing}x`,
      NUVRA_TEST_CA_FILE: service.ca,
    };
    const configure = {
      cmd: 'audio_v3_delivery_configure',
      args: {
        config: {
          api_base_url: `https://localhost:${service.port}`,
          session_token: 'soak-token',
          desktop_version: '0.5.2',
        },
      },
    };
    const store = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3');
    const recordMs = (seconds * 1000) / pacing;

    const recordings = [];
    const byPhase = { recording: 0, stop: 0, upload: 0, recovery: 0 };
    let done = 0;
    const kill = async (app, phase) => {
      await app.kill();
      byPhase[phase] += 1;
      done += 1;
      if (done % 50 === 0) log(`kill ${done}/${kills} (${Math.round((Date.now() - started) / 1000)} s)`);
    };
    // SOAK_KEEP keeps the folder, with every life's log in lives.log.
    const logFile = process.env.SOAK_KEEP ? join(home, 'lives.log') : undefined;
    if (logFile) Object.assign(env, { NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'debug' });
    let lifeCount = 0;
    const life = () => {
      lifeCount += 1;
      if (logFile) appendFileSync(logFile, `--- life ${lifeCount}, after kill ${done}, recording ${recordings.at(-1)}\n`);
      const app = harnessProcess(env, { logFile });
      app.send(configure);
      app.send({ cmd: 'audio_v3_delivery_worker_start' });
      return app;
    };

    // Each recording: one life that records it (killed while recording, one time in three,
    // else stopped and killed during or just after the stop), then lives that deliver
    // (killed mid-upload) and lives killed while they start up and recover, shuffled.
    const interrupted = new Set();
    while (done < kills) {
      const id = randomUUID();
      const client = randomUUID();
      await control(service, 'POST', 'recordings', { recording_uuid: id, client_instance_id: client, session_uuid: randomUUID() });
      recordings.push(id);
      let app = life();
      app.send({
        cmd: 'audio_v3_recording_set_delivery_context',
        args: { options: { recording_id: id, session_uuid: randomUUID(), client_instance_id: client } },
      });
      app.send({ cmd: 'audio_v3_recorder_start', args: { options: { recording_id: id, device_id: null } } });
      // Time the kill from the moment the recording runs.
      const waitUntil = Date.now() + 20_000;
      while (app.answers().length < 4 && Date.now() < waitUntil) await sleep(20);
      const answer = app.answers()[3];
      if (!answer?.ok?.active) throw new Error('the recording did not start: ' + JSON.stringify(app.answers()));
      if (recordings.length % 3 === 2) {
        interrupted.add(id);
        await sleep(recordMs * (0.2 + 0.8 * Math.random()));
        await kill(app, 'recording');
      } else {
        await sleep(recordMs + 300);
        app.send({ cmd: 'audio_v3_recorder_stop' });
        await sleep(Math.random() * 400);
        await kill(app, 'stop');
      }
      const lives = [...Array(uploads).fill('upload'), ...Array(recoveries).fill('recovery')].sort(() => Math.random() - 0.5);
      for (const phase of lives) {
        if (done >= kills) break;
        app = life();
        await sleep(phase === 'recovery' ? Math.random() * 150 : 200 + Math.random() * 2300);
        await kill(app, phase);
      }
    }

    // Then one life without faults or kills delivers what is left.
    await deliverUntilRemoved(
      service,
      env,
      configure,
      recordings.map((id) => join(store, id)),
      { timeoutMs: 180_000, pollMs: 500, logFile },
    );
    const left = () => recordings.filter((id) => existsSync(join(store, id)));
    if (process.env.SOAK_KEEP) log(`kept ${home}; left: ${left().join(', ')}`);

    const figures = {
      kills: done,
      byPhase,
      recordings: recordings.length,
      segments: 0,
      audioSeconds: 0,
      sourceSeconds: seconds,
      deliveredInFull: 0,
      foldersLeft: left().length,
      incomplete: [],
      duplicated: 0,
      changed: [],
      droppedBuffers: [],
      violations: 0,
      minutes: 0,
    };
    for (const id of recordings) {
      const state = await control(service, 'GET', `recordings/${id}`);
      const count = state.stop_segment_count ?? 0;
      const confirmed = state.confirmed_segment_indexes;
      if (JSON.stringify(confirmed) !== JSON.stringify([...Array(count).keys()]))
        figures.incomplete.push({ id, count, confirmed: confirmed.length });
      figures.duplicated += Object.values(state.uploads_after_confirmation).filter((n) => n > 0).length;
      figures.segments += confirmed.length;
      // The delivered audio is the source's from its first sample on; a recording killed
      // mid-way ends early, one stopped normally holds all of it.
      const audio = count > 0 ? await controlBytes(service, `recordings/${id}/audio`) : Buffer.alloc(0);
      figures.audioSeconds += audio.length / 32000;
      if (audio.length >= source.length) figures.deliveredInFull += 1;
      // Buffers the writer could not keep up with are counted losses, reported to the
      // service; after one the rest of the audio moves up by a whole buffer. The recovery
      // of a recording killed mid-way adds one to the count for the audio in flight, at the
      // end, which is no gap. No gap goes unreported.
      const lost = state.incidents.filter((i) => i.code === 'tauri_capture_data_loss').map((i) => Number(i.details.lost_buffer_count));
      const reported = lost.reduce((sum, n) => sum + n, 0);
      const compared = compareAllowingGaps(audio, expected, Math.max(0, reported - (interrupted.has(id) ? 1 : 0)));
      if (compared.missing > 0) figures.droppedBuffers.push({ id, lost, missing: compared.missing });
      const full = state.segments.every((s, i) => i === state.segments.length - 1 || s.byte_size === SEGMENT_BYTES);
      if (!full || audio.length > expected.length || !compared.same) {
        figures.changed.push({
          id,
          interrupted: interrupted.has(id),
          ...whereChanged(audio, expected),
          segmentSizes: state.segments.map((s) => s.byte_size).filter((n, i, all) => n !== SEGMENT_BYTES || i === all.length - 1),
          lost,
          incidents: state.incidents.map((i) => i.code),
        });
      }
      const kept = audio.length + compared.missing * CALLBACK_BYTES;
      if (!interrupted.has(id) && kept < source.length - SEGMENT_BYTES) figures.incomplete.push({ id, shortBy: source.length - kept });
    }
    figures.violations = (await control(service, 'GET', 'violations')).violations.length;
    figures.minutes = Math.round((Date.now() - started) / 600) / 100;
    figures.audioSeconds = Math.round(figures.audioSeconds);
    return figures;
  } finally {
    service.child.stdin.end();
    service.child.kill();
    if (!process.env.SOAK_KEEP) rmSync(home, { recursive: true, force: true });
  }
}

export function soakPassed(f) {
  return f.foldersLeft === 0 && f.incomplete.length === 0 && f.duplicated === 0 && f.changed.length === 0 && f.violations === 0;
}
