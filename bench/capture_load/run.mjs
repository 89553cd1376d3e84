// Capture on a busy machine with a slow disk (prints figures, asserts nothing): for each
// capture path a real-time recording from the synthetic microphone while twice as many busy
// processes as cores run, another process writes and fsyncs 8 MB files on the same file
// system, and every fsync of the program takes 0.7 s. Per path: dropped and lost buffers
// (budget 0), the audio kept, the longest writer stall (the longest any callback's audio
// waited in the hand-over), the hand-over's peak fill and the callback's p99 duration.
//
// Run: node bench/capture_load/run.mjs [seconds, default 600] [--paths=session,legacy,dictation]
//      [--binary=<nuvra-commands>]   (a short form: node bench/capture_load/run.mjs 60)
// Dictation ends by itself after 304 s, so its run is at most 300 s.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LoadedHarness, canDelayFsync, handOverFigures, startLoad, threadPriorities } from '../../tests/e2e/lib/capture_load.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const option = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const seconds = Number(args.find((a) => /^[0-9]+$/.test(a)) ?? 600);
const paths = (option('paths') ?? 'session,legacy,dictation').split(',');
const binary = option('binary') ?? join(root, process.env.BUILD || 'build', 'nuvra-commands');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function figuresText(f) {
  if (!f) return 'hand-over figures not logged';
  return `longest writer stall ${f.longestWaitMs} ms; hand-over peak ${f.peakSeconds.toFixed(2)} s of ${f.capacitySeconds} s; callback p99 ${f.callbackP99Us} us (max ${f.callbackMaxUs} us, ${f.callbacks} callbacks)`;
}

async function session(home, env, load) {
  const h = new LoadedHarness(binary, env);
  const started = await h.call('audio_v3_recorder_start', { options: { recording_id: 'bench', device_id: null } });
  if (!started.ok) throw new Error(`start: ${JSON.stringify(started)}`);
  await sleep(seconds * 1000);
  const before = Date.now();
  const stopped = await h.call('audio_v3_recorder_stop', {});
  const stopMs = Date.now() - before;
  const segments = (await h.call('audio_v3_recorder_list_segments', { options: { recording_id: 'bench' } })).ok ?? [];
  await h.close();
  const manifest = JSON.parse(readFileSync(join(stopped.ok, 'manifest.json'), 'utf8'));
  const kept = segments.reduce((n, s) => n + (s.byte_size - 44), 0) / 32000;
  console.log(
    `session recorder: ${seconds} s real time under load (${load.busy} busy processes, 8 MB fsync writer, every fsync +0.7 s): ` +
      `${manifest.lost_buffer_count} dropped/lost buffer(s), ${manifest.lost_segment_count} lost segment(s), ${kept.toFixed(1)} s kept in ${segments.length} segment(s), stop took ${stopMs} ms; ` +
      figuresText(handOverFigures(h.stderr, 'audio_v3 session recording')),
  );
  return h.stderr;
}

async function legacy(home, env, load) {
  const h = new LoadedHarness(binary, env);
  const storage = { session_uuid: '7c9e6679', recording_uuid: '0f8fad5b-d9cb-469f-a165-70867728950e', owner_client_id: 'bench' };
  const started = await h.call('recording_native_capture_start', { options: { device_id: null, storage } });
  if (!started.ok) throw new Error(`start: ${JSON.stringify(started)}`);
  await sleep(seconds * 1000);
  const stats = (await h.call('recording_native_capture_stop', {})).ok.stats;
  await h.close();
  console.log(
    `legacy capture: ${seconds} s real time under load (${load.busy} busy processes, 8 MB fsync writer, every fsync +0.7 s): ` +
      `${stats.dropped_callbacks} dropped buffer(s) (${(stats.dropped_frames / 48000).toFixed(2)} s), ${stats.segment_storage_error_count} lost segment(s), ` +
      `${(stats.canonical_frames / 16000).toFixed(1)} s kept in ${stats.stored_segments} segment(s); ` +
      figuresText(handOverFigures(h.stderr, 'legacy capture')),
  );
  return h.stderr;
}

async function dictation(home, env, load) {
  const run = Math.min(seconds, 300);
  let samples = 0;
  let error = null;
  let ended;
  const end = new Promise((r) => {
    ended = r;
  });
  const h = new LoadedHarness(binary, env, {
    onChannel: (id, message) => {
      if (message.end) ended();
      else if (message.type === 'pcm') samples += message.samples.length;
      else if (message.type === 'error') error = message.code ?? JSON.stringify(message);
    },
  });
  const started = await h.call('dictation_start', { captureId: 'bench', deviceId: null, onPcm: '__CHANNEL__:1' });
  if (!started || 'err' in started) throw new Error(`start: ${JSON.stringify(started)}`);
  await sleep(run * 1000);
  await h.call('dictation_stop', { captureId: 'bench' });
  await end;
  await h.close();
  console.log(
    `dictation capture: ${run} s real time under load (${load.busy} busy processes, 8 MB fsync writer, every fsync +0.7 s): ` +
      `${error ? `ended with ${error}` : 'no error'}, ${(samples / 16000).toFixed(1)} s of audio sent of ${run} s; ` +
      figuresText(handOverFigures(h.stderr, 'dictation capture')),
  );
  return h.stderr;
}

if (!canDelayFsync()) {
  console.log('capture under load: strace cannot delay fsyncs here (no ptrace); not run');
  process.exit(0);
}
for (const path of paths) {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-capture-load-'));
  // Dictation sends every sample as JSON: a 16 kHz mono source keeps the harness's output
  // small; the recording paths get what a laptop microphone gives, 48 kHz stereo.
  const wav = join(home, 'source.wav');
  const format = path === 'dictation' ? ['-r', '16000', '-c', '1'] : ['-r', '48000', '-c', '2'];
  spawnSync('sox', ['-n', ...format, '-b', '16', wav, 'synth', '30', 'sine', '440', 'whitenoise', 'vol', '0.3']);
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
    NUVRA_AUDIO_INPUT_AT_END: 'loop',
    NUVRA_LOG: 'stderr',
  };
  const load = startLoad(home);
  try {
    const log = await { session, legacy, dictation }[path](home, env, load);
    const priorities = threadPriorities(log);
    if (priorities.length) console.log(`  thread priorities: ${priorities.join('; ')}`);
  } catch (error) {
    console.log(`${path}: failed: ${error.message}`);
  } finally {
    await load.stop();
    rmSync(home, { recursive: true, force: true });
  }
}
