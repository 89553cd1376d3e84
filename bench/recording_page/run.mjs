// Recording with the session page shown, in the real app (prints figures; asserts nothing,
// but a run that does not record fails): the whole app's CPU (the app and its web and
// network processes, from /proc) while the native recorder records at real-time pace from a
// synthetic microphone (or a private PulseAudio one), against the same page idle in the same run.
// Run under a display:
//   scripts/with-test-env node bench/recording_page/run.mjs [recording seconds, default 60] [--idle=<seconds>, default 20]
// It runs in a network namespace of its own (the local service takes the build's API port).
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { inJourneyWorld, signInWithPassword, waitUntil } from '../../tests/e2e/lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from '../../tests/e2e/lib/private_network.mjs';
import { PrivatePulse } from '../../tests/e2e/lib/pulse.mjs';
import { control } from '../../tests/e2e/lib/service.mjs';
import { busiestThreadFamilies, busiestThreads, cpuByProcess, cpuByThread, cpuPercent, percent, threadWakeUps } from '../lib/processes.mjs';

const args = process.env.NUVRA_BENCH_ARGS ? JSON.parse(process.env.NUVRA_BENCH_ARGS) : process.argv.slice(2);
const seconds = Number(args.find((a) => !a.startsWith('--')) ?? 60);
const idleSeconds = Number((args.find((a) => a.startsWith('--idle=')) ?? '--idle=20').split('=')[1]);
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (what) => console.error(`recording page bench: ${what}`);

if (!inPrivateNetwork()) {
  process.env.NUVRA_BENCH_ARGS = JSON.stringify(process.argv.slice(2)); // for the run inside
  const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true, timeoutMs: (seconds + idleSeconds + 180) * 1000 });
  process.stdout.write(
    output
      .split('\n')
      .filter((l) => !/^dbus-daemon|^SpiRegistry|^GNOME_KEYRING/.test(l))
      .join('\n'),
  );
  process.exit(code === 0 ? 0 : 1);
}

// The whole app's share of one core over `ms`, from the app's process tree.
async function cpuOver(app, ms) {
  const from = { at: Date.now(), cpu: cpuByProcess(app.driver.pid) };
  await sleep(ms);
  return cpuPercent(from.cpu, cpuByProcess(app.driver.pid), Date.now() - from.at);
}

let failure = null;
await inJourneyWorld('recording-page-bench', async (world) => {
  const { service, dir } = world;
  const pulse = await PrivatePulse.start();
  try {
    // Pink noise, looped: the meter moves as it does with a voice.
    const wav = join(dir, 'noise.wav');
    const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '10', 'pinknoise', 'vol', '0.3']);
    if (made.status !== 0) throw new Error(`sox failed: ${made.stderr}`);
    // The synthetic microphone paces itself; NUVRA_BENCH_MICROPHONE=pulse uses the private
    // PulseAudio microphone instead (fed by this process, which a loaded machine can starve).
    let microphone = { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_AUDIO_INPUT_AT_END: 'loop' };
    if (process.env.NUVRA_BENCH_MICROPHONE === 'pulse') {
      const raw = wav.replace(/\.wav$/, '.raw');
      spawnSync('sox', [wav, '-t', 'raw', '-e', 'signed-integer', raw]);
      pulse.play(raw);
      microphone = pulse.env;
    }
    step('microphone playing');
    const session = await control(service, 'POST', 'clinical/sessions', {
      fields: { patient_uuid: PATIENT, title: 'Bench session', notes: '', report_status: 'none', can_generate_report: false },
    });
    const app = await world.start({ env: { ...world.env, ...microphone }, scriptTimeoutMs: 60_000 });
    step('app started');
    await signInWithPassword(app, service.demo);
    step('signed in');
    await app.script(`location.assign('/sessions-v3/${session.uuid}'); return true;`);
    await app.waitFor('[data-testid="capture-start"]', 30_000);
    await waitUntil(
      'the start button enabled',
      () => app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`),
      30_000,
    );
    await sleep(2_000); // the page settles before the anchor
    step('session page shown');
    const idle = await cpuOver(app, idleSeconds * 1000);
    step(`idle measured: ${percent(idle)}`);
    const recordingNow = () => app.script(`return document.querySelector('[data-capture-status="recording"]') !== null;`);
    const start = async () => {
      await waitUntil(
        'the start button enabled',
        () => app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`),
        30_000,
      );
      await app.script(`document.querySelector('[data-testid="capture-start"]').click(); return true;`);
      await waitUntil('recording', recordingNow, 30_000);
    };
    await start();
    step('recording');
    await sleep(3_000); // past the start
    // A capture the recorder reports lost (on a loaded machine) is counted and started again;
    // the figure then covers the seconds that recorded, which are printed with it.
    // The disk writer's wake-ups against the synthetic microphone's, which wakes once per
    // buffer it delivers: the writer's wake-ups per buffer, from the same seconds.
    const wakes = () => ({
      writer: threadWakeUps(app.driver.pid, 'audio-v3-sessio'),
      microphone: threadWakeUps(app.driver.pid, 'synthetic-audio'),
    });
    // What the page has to paint: the frames in which its document changed (each one costs a
    // paint and a composite), and how many of them the level meter and the clock caused.
    await app.script(`
      const counts = window.__benchFrames = { frames: 0, meter: 0, clock: 0 };
      let pending = null;
      new MutationObserver((records) => {
        pending ??= { meter: false, clock: false };
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          if (el?.closest('[data-slot="audio-level-meter"]')) pending.meter = true;
          if (el?.closest('[data-testid="capture-elapsed"]')) pending.clock = true;
        }
        if (pending.queued) return;
        pending.queued = true;
        requestAnimationFrame(() => {
          counts.frames++;
          if (pending.meter) counts.meter++;
          if (pending.clock) counts.clock++;
          pending = null;
        });
      }).observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
      return true;`);
    const from = { at: Date.now(), cpu: cpuByProcess(app.driver.pid), threads: cpuByThread(app.driver.pid), wakes: wakes() };
    let lost = 0;
    let recordedMs = 0;
    while (Date.now() - from.at < seconds * 1000) {
      const tick = Date.now();
      await sleep(1_000);
      if (await recordingNow()) {
        recordedMs += Date.now() - tick;
      } else {
        lost++;
        step(`the capture ended (${lost}); starting it again`);
        await start();
      }
    }
    const recording = cpuPercent(from.cpu, cpuByProcess(app.driver.pid), Date.now() - from.at);
    const frames = await app.script('return window.__benchFrames;');
    const to = wakes();
    const threadsNow = cpuByThread(app.driver.pid);
    const threads = busiestThreads(from.threads, threadsNow, Date.now() - from.at);
    const families = busiestThreadFamilies(from.threads, threadsNow, Date.now() - from.at, 8);
    const writerWakes = to.writer.wakeUps - from.wakes.writer.wakeUps,
      buffers = to.microphone.wakeUps - from.wakes.microphone.wakeUps;
    console.log(
      `recording ${seconds} s with the session page shown (${(recordedMs / 1000).toFixed(0)} s recording, ${lost} capture(s) lost and restarted): ` +
        `whole-app CPU ${percent(recording)} of one core; the same page idle ${percent(idle)}; ` +
        `difference ${(recording.total - idle.total).toFixed(1)} % (budget <= 3 % of one core)`,
    );
    console.log(`busiest threads while recording (% of one core): ${threads}`);
    console.log(`the same by family (numbered pool threads summed): ${families}`);
    const perSecond = (n) => (n / (recordedMs / 1000 || 1)).toFixed(1);
    console.log(
      `page changes while recording: ${perSecond(frames.frames)} frames a second with a change (level meter in ${perSecond(frames.meter)}, clock in ${perSecond(frames.clock)}; level polls 10 a second)`,
    );
    if (lost === 0 && buffers > 0 && to.writer.threads === 1)
      console.log(
        `disk writer: ${writerWakes} wake-ups for ${buffers} microphone buffers, ${(writerWakes / buffers).toFixed(2)} per buffer (budget 1-2)`,
      );
    else
      console.log(
        `disk writer wake-ups not measured (${lost} capture(s) lost, ${to.writer.threads} writer thread(s), ${to.microphone.threads} synthetic microphone thread(s))`,
      );
    await app.script(`document.querySelector('[data-testid="capture-stop"]')?.click(); return true;`).catch(() => undefined);
  } catch (error) {
    failure = error;
    step(`failed: ${error.message}`);
  } finally {
    await pulse.stop();
  }
});
if (failure) {
  console.error(`recording page bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
