// Crash loop of the legacy recording path: the command harness captures from the synthetic
// microphone with the sync worker running, and is killed with SIGKILL again and again at
// points chosen from the progress it shows (a segment's audio appearing on disk, the stop
// reaching recording.json, the service confirming an upload, a local segment going), and
// while it starts up and repairs the store. After every kill the store is read as the dead
// process left it: every whole segment audio on disk is "stored". At the end every stored
// segment must be on the service exactly once with the very bytes, each recording's
// declared count must match what the service holds, and no folder or temporary file may be
// left in the store.
import { spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createHash, randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, control, harnessProcess } from '../lib/service.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (b) => createHash('sha256').update(b).digest('hex');
const pick = (list) => list[Math.floor(Math.random() * list.length)];

// Resolves once check() is true (polled every few milliseconds), or false at the deadline.
async function until(check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return true;
    await sleep(4);
  }
  return false;
}

// Sends one command; its answer is the one at the index returned (answers come in order).
function send(app, command) {
  app.sent = (app.sent ?? 0) + 1;
  app.send(command);
  return app.sent - 1;
}

// Sends one command and resolves with its answer.
async function ask(app, command, timeoutMs = 5_000) {
  const index = send(app, command);
  await until(() => app.answers().length > index, timeoutMs);
  return app.answers()[index];
}

const names = (dir) => {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
};
const audioIn = (dir) => names(join(dir, 'segments')).filter((n) => /^\d{6}\.pcm$/.test(n));
const mtime = (path) => {
  try {
    return statSync(path).mtimeMs;
  } catch {
    return 0;
  }
};

// Every temporary or leftover under the store (what must be gone at the end).
function leftovers(store) {
  const found = [];
  const walk = (dir) => {
    for (const name of names(dir)) {
      const path = join(dir, name);
      if (name.includes('.tmp-')) found.push(path);
      if (statSync(path, { throwIfNoEntry: false })?.isDirectory()) walk(path);
    }
  };
  walk(store);
  return found;
}

// kills: SIGKILLs in all; seconds: each recording's source; pacing: how much faster than
// real time the microphone plays; syncLives, startLives: lives after each capture killed
// while delivering and while starting up.
export async function runLegacySoak({ kills = 300, seconds = 35, pacing = 8, syncLives = 2, startLives = 1, log = console.log } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-legacy-soak-'));
  const service = await startService(join(home, 'tls'));
  const started = Date.now();
  try {
    const wav = join(home, 'source.wav');
    const made = spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'pinknoise', 'vol', '0.5']);
    if (made.status !== 0) throw new Error('sox: ' + made.stderr);
    const env = {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      NUVRA_TEST_CA_FILE: service.ca,
      NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
      NUVRA_AUDIO_INPUT_PACING: `${pacing}x`,
      NUVRA_AUDIO_INPUT_AT_END: 'stall',
    };
    const logFile = process.env.SOAK_KEEP ? join(home, 'lives.log') : undefined;
    if (logFile) Object.assign(env, { NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'debug' });
    const configure = {
      cmd: 'recording_native_sync_configure',
      args: {
        config: {
          api_base_url: `https://localhost:${service.port}/`,
          session_token: 'legacy-soak-token',
          desktop_version: '0.5.2',
        },
      },
    };
    const store = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v2', 'recordings');
    const completions = async () => (await control(service, 'GET', 'log?endpoint=legacy-complete')).entries.length;

    // recording uuid → index → sha256 of every whole audio file seen on disk after a kill.
    const stored = new Map();
    const recordings = [];
    const byPoint = {};
    let done = 0;
    let lives = 0;
    const life = (withWorker = true) => {
      lives += 1;
      if (logFile) appendFileSync(logFile, `--- life ${lives}, after kill ${done}\n`);
      const app = harnessProcess(env, { logFile });
      send(app, configure);
      if (withWorker) send(app, { cmd: 'recording_native_sync_worker_start' });
      return app;
    };
    // The store as the dead process left it.
    const snapshot = () => {
      for (const uuid of recordings) {
        const dir = join(store, uuid);
        for (const name of audioIn(dir)) {
          const bytes = readFileSync(join(dir, 'segments', name), { throwIfNoEntry: false });
          if (!bytes) continue;
          const seen = stored.get(uuid) ?? new Map();
          const index = Number(name.slice(0, 6));
          const sum = sha256(bytes);
          if (seen.has(index) && seen.get(index) !== sum) throw new Error(`segment ${uuid}:${index} changed on disk`);
          seen.set(index, sum);
          stored.set(uuid, seen);
        }
      }
    };
    const kill = async (app, point) => {
      await app.kill();
      snapshot();
      byPoint[point] = (byPoint[point] ?? 0) + 1;
      done += 1;
      if (done % 50 === 0) log(`kill ${done}/${kills} (${Math.round((Date.now() - started) / 1000)} s)`);
    };

    const recordMs = (seconds * 1000) / pacing;
    const capturePoints = ['audio-lands', 'nth-segment', 'stop-marker', 'after-stop'];
    const firstPoint = Math.floor(Math.random() * capturePoints.length);
    while (done < kills) {
      const uuid = randomUUID();
      const owner = randomUUID();
      const session = randomUUID();
      await control(service, 'POST', 'legacy-recordings', { recording_uuid: uuid, client_instance_id: owner, session_uuid: session });
      recordings.push(uuid);
      const dir = join(store, uuid);
      const segments = Math.floor(seconds / 10);

      // The capture's life: killed as a segment's audio lands, at the k-th segment, or
      // after the stop at the moment the stop reaches recording.json or a little later.
      let app = life();
      send(app, {
        cmd: 'recording_native_capture_start',
        args: { options: { device_id: null, storage: { session_uuid: session, recording_uuid: uuid, owner_client_id: owner } } },
      });
      // In turn, from a random start: a short loop (four recordings) meets every point, where
      // four random picks missed both capture points one run in sixteen.
      const point = capturePoints[(firstPoint + recordings.length) % capturePoints.length];
      const storedSoFar = async () => (await ask(app, { cmd: 'recording_native_capture_status' }))?.ok?.stats?.stored_segments ?? 0;
      if (point === 'audio-lands') {
        // The moment segment k's audio is renamed into place, before its metadata.
        const stem = String(Math.floor(Math.random() * segments)).padStart(6, '0');
        await until(() => names(join(dir, 'segments')).includes(`${stem}.pcm`), recordMs * 3);
        await kill(app, `capture:${point}`);
      } else if (point === 'nth-segment') {
        const k = 1 + Math.floor(Math.random() * segments);
        await until(async () => (await storedSoFar()) >= k, recordMs * 3);
        await sleep(Math.random() * (recordMs / segments));
        await kill(app, `capture:${point}`);
      } else {
        await until(async () => (await storedSoFar()) >= segments, recordMs * 3);
        const before = mtime(join(dir, 'recording.json'));
        const stop = ask(app, { cmd: 'recording_native_capture_stop' }, 10_000);
        if (point === 'stop-marker') await until(() => mtime(join(dir, 'recording.json')) !== before, 5_000);
        else await stop.then(() => sleep(Math.random() * 300));
        await kill(app, `stop:${point}`);
      }

      // Delivering lives: killed once the service confirms one more upload, or once a
      // local segment goes; and lives killed while they start up and repair the store.
      const next = [...Array(syncLives).fill('sync'), ...Array(startLives).fill('start-up')].sort(() => Math.random() - 0.5);
      for (const phase of next) {
        if (done >= kills) break;
        if (phase === 'start-up') {
          app = life(false);
          await sleep(Math.random() * 60);
          await kill(app, 'start-up');
          continue;
        }
        const confirmedBefore = await completions();
        const onDisk = audioIn(dir).length;
        app = life();
        // Nothing left to send: killed while it only talks to the service or tidies up.
        const sub = !existsSync(dir) || onDisk === 0 ? 'idle' : pick(['upload-confirmed', 'local-delete']);
        if (sub === 'upload-confirmed') await until(async () => (await completions()) > confirmedBefore, 8_000);
        else if (sub === 'local-delete') await until(() => audioIn(dir).length < onDisk, 8_000);
        else await sleep(Math.random() * 2500);
        await kill(app, `sync:${sub}`);
      }
    }

    // One life without kills delivers what is left.
    const app = life();
    const gone = () => recordings.every((uuid) => !existsSync(join(store, uuid)));
    for (let i = 0; i < 200 && !gone(); i += 1) await ask(app, { cmd: 'recording_native_sync_worker_flush_once' }, 30_000);
    await app.kill();

    const figures = {
      kills: done,
      byPoint,
      lives,
      recordings: recordings.length,
      storedSegments: 0,
      deliveredSegments: 0,
      storedSeconds: 0,
      lost: [],
      duplicated: [],
      countMismatch: [],
      foldersLeft: names(store).length,
      temporariesLeft: leftovers(store).length,
      violations: 0,
      minutes: 0,
    };
    for (const uuid of recordings) {
      const state = await control(service, 'GET', `legacy-recordings/${uuid}`);
      const confirmed = new Set(state.confirmed_segment_indexes);
      const held = new Map(state.segments.map((s) => [s.index, s]));
      figures.deliveredSegments += confirmed.size;
      for (const [index, sum] of stored.get(uuid) ?? []) {
        figures.storedSegments += 1;
        const segment = held.get(index);
        if (!confirmed.has(index) || segment?.sha256 !== sum) figures.lost.push(`${uuid}:${index}`);
        else figures.storedSeconds += segment.byte_size / 32000;
      }
      for (const [index, n] of Object.entries(state.uploads_after_confirmation)) if (n > 0) figures.duplicated.push(`${uuid}:${index}`);
      const contiguous = [...Array(confirmed.size).keys()].every((i) => confirmed.has(i));
      if (confirmed.size > 0 && (state.expected_segment_count !== confirmed.size || !contiguous)) {
        figures.countMismatch.push({ uuid, expected: state.expected_segment_count, confirmed: [...confirmed].sort((a, b) => a - b) });
      }
    }
    figures.violations = (await control(service, 'GET', 'violations')).violations.length;
    figures.storedSeconds = Math.round(figures.storedSeconds);
    figures.minutes = Math.round((Date.now() - started) / 600) / 100;
    if (process.env.SOAK_KEEP) log(`kept ${home}`);
    return figures;
  } finally {
    service.child.stdin.end();
    service.child.kill();
    if (!process.env.SOAK_KEEP) rmSync(home, { recursive: true, force: true });
  }
}

export function legacySoakPassed(f) {
  return (
    f.lost.length === 0 &&
    f.duplicated.length === 0 &&
    f.countMismatch.length === 0 &&
    f.foldersLeft === 0 &&
    f.temporariesLeft === 0 &&
    f.violations === 0
  );
}
