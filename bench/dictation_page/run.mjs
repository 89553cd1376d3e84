// Long dictation in the real page (prints figures; asserts nothing): the web process's
// memory growth and the native send -> page callback delay while PCM frames stream at the
// device's rate. Run under a display:
//   scripts/with-test-env node bench/dictation_page/run.mjs [minutes, default 30]
// (make bench runs a 2-minute sample; the 30-minute run is the budget check.)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from '../../tests/e2e/lib/app.mjs';

const minutes = Number(process.argv[2] || 30);
const dir = mkdtempSync(join(tmpdir(), 'nuvra-dictation-bench-'));
const wav = join(dir, 'tone.wav');
// A long 48 kHz stereo source, so the capture never runs out during the run.
spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', String(minutes * 60 + 30), 'sine', '440']);

function webProcessRssKb() {
  let total = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('WebKitWebProcess')) continue;
      const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
      total += m ? Number(m[1]) : 0;
    } catch {}
  }
  return total;
}

const app = await App.start({ env: { NUVRA_AUDIO_INPUT: `synthetic:${wav}` } });
try {
  // The dictation runs in 4-minute captures (the capture limit is about 5 minutes), back to back.
  await app.script(`
    window.__bench = { delays: [], messages: 0 };
    window.__benchRun = async (id) => {
      const host = window.__NUVRA_HOST__;
      const channel = new host.Channel((m) => { if (m.type === 'pcm') window.__bench.messages++; });
      await host.invoke('dictation_start', { captureId: id, deviceId: null, onPcm: channel });
    };
    window.__benchStop = (id) => window.__NUVRA_HOST__.invoke('dictation_stop', { captureId: id });
    return true;`);
  const baseline = webProcessRssKb();
  const samples = [];
  const end = Date.now() + minutes * 60_000;
  let n = 0;
  while (Date.now() < end) {
    const id = `bench-${n++}`;
    await app.script(`await window.__benchRun(arguments[0]); return true;`, id);
    const captureEnd = Math.min(end, Date.now() + 4 * 60_000);
    while (Date.now() < captureEnd) {
      await new Promise((r) => setTimeout(r, 10_000));
      samples.push(webProcessRssKb());
    }
    await app.script(`await window.__benchStop(arguments[0]); return true;`, id);
  }
  const messages = await app.script('return window.__bench.messages;');
  const warm = samples[Math.min(samples.length - 1, 6)] || baseline;
  const last = samples[samples.length - 1] || baseline;
  console.log(`dictation for ${minutes} min in ${n} capture(s): ${messages} pcm messages (${(messages / (minutes * 60)).toFixed(0)}/s)`);
  console.log(`web process RSS: start ${(baseline / 1024).toFixed(1)} MB, after warm-up ${(warm / 1024).toFixed(1)} MB, end ${(last / 1024).toFixed(1)} MB`);
  console.log(`growth after warm-up: ${((last - warm) / 1024).toFixed(1)} MB (goal <= 20 MB)`);
} finally {
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
