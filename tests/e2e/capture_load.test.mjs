// A session recorded on a busy machine with a slow disk loses nothing: 40 s from the
// synthetic microphone in real time while twice as many busy processes as cores run,
// another process writes and fsyncs 8 MB files beside it and every fsync of the program
// takes 0.7 s. The segments hold the whole 40 s, equal to the source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LoadedHarness, canDelayFsync, handOverFigures, startLoad, threadPriorities } from './lib/capture_load.mjs';
import { allowedSkip } from './lib/pulse.mjs';
import { canonical, wavData } from './lib/wav.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const harness = join(root, process.env.BUILD || 'build', 'nuvra-commands');
const SECONDS = 40;
const RATE = 16_000;

const samples = (bytes) => new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));

// Resolves once `ready()` holds, looking again as the disk changes (at most `limitMs`).
async function until(ready, limitMs, what) {
  const end = Date.now() + limitMs;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const skip = allowedSkip(!canDelayFsync() && 'strace cannot delay fsyncs here (ptrace refused)', 'strace');

test(
  '40 s recorded beside busy processes, an fsync writer and 0.7 s fsyncs: nothing lost, the segments equal the source',
  { skip },
  async () => {
    if (!canDelayFsync())
      throw new Error("strace must be able to delay this machine's fsyncs (set NUVRA_ALLOW_SKIP=strace to skip it on purpose)");
    const home = mkdtempSync(join(tmpdir(), 'nuvra-capture-load-'));
    const load = startLoad(home);
    try {
      const wav = join(home, 'source.wav');
      const made = spawnSync(
        'sox',
        [
          '-n',
          '-r',
          String(RATE),
          '-c',
          '1',
          '-b',
          '16',
          '-e',
          'signed-integer',
          wav,
          'synth',
          String(SECONDS),
          'sine',
          '300-3000',
          'whitenoise',
          'vol',
          '0.4',
        ],
        { encoding: 'utf8' },
      );
      assert.equal(made.status, 0, made.stderr);
      const source = samples(canonical(wavData(wav)));
      assert.equal(source.length, SECONDS * RATE);
      const env = {
        ...process.env,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_RUNTIME_DIR: home,
        // After the clip the stream goes quiet: the recording is the clip and nothing else.
        NUVRA_AUDIO_INPUT: `synthetic:${wav}`,
        NUVRA_AUDIO_INPUT_AT_END: 'stall',
        NUVRA_LOG: 'stderr',
      };
      const h = new LoadedHarness(harness, env);
      const started = await h.call('audio_v3_recorder_start', { options: { recording_id: 'load', device_id: null } });
      assert.equal(started.ok?.active, true, JSON.stringify(started));
      const dir = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3', 'load');
      // The fourth segment is cut when the clip's last callback has been written.
      await until(() => existsSync(join(dir, '000003.wav')), 150_000, 'the fourth segment');
      const stopped = await h.call('audio_v3_recorder_stop', {});
      assert.ok(stopped.ok, JSON.stringify(stopped));
      const exited = await h.close();
      assert.equal(exited.code, 0, h.stderr.slice(-2000));

      const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
      assert.equal(manifest.status, 'stopped');
      assert.equal(manifest.lost_buffer_count, 0, 'no buffer dropped or lost');
      assert.equal(manifest.lost_segment_count, 0);
      assert.equal(manifest.segment_count, 4);
      const recorded = [0, 1, 2, 3].flatMap((i) => Array.from(samples(wavData(join(dir, `00000${i}.wav`)))));
      assert.equal(recorded.length, SECONDS * RATE, 'the full 40 s');
      let differ = 0;
      for (let i = 0; i < recorded.length; i += 1) if (recorded[i] !== source[i]) differ += 1;
      assert.equal(differ, 0, 'every sample equal to the source');

      const figures = handOverFigures(h.stderr, 'audio_v3 session recording');
      assert.ok(figures, 'the hand-over figures are logged');
      console.log(
        `capture under load: ${load.busy} busy processes; hand-over peak ${figures.peakSeconds} s of ${figures.capacitySeconds} s, longest wait ${figures.longestWaitMs} ms, callback p99 ${figures.callbackP99Us} us; ${threadPriorities(h.stderr).join('; ')}`,
      );
    } finally {
      await load.stop();
      rmSync(home, { recursive: true, force: true });
    }
  },
);
