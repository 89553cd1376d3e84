// Recording in the real app with speech on the microphone (prints figures; asserts nothing, but a
// run that does not record fails): the whole app's CPU (the app and its web and network
// processes, from /proc) and the X server's, with what reaches the screen from the app's window
// (X DAMAGE updates a second and their size), in three states of the window while the native
// recorder records: the session page shown, the page left for the dashboard (the recording
// bar shows the capture) and the window unmapped; against the same session page idle (once it
// has settled) in the same run, and against the floor of the same run: the audio server's own
// recorder (parecord, 16 kHz mono s16le to a file) recording the same microphone, with the
// audio server's share (counted in the app's states too). Each state also tells the app's
// threads that wake most often. The microphone is a private PulseAudio one playing speech
// with pauses (tests/e2e/lib/pulse.mjs), so the level meter moves as it does with a voice.
// Run under a display:
//   scripts/with-test-env node bench/recording_page/run.mjs [seconds with the page shown, default 60] [--idle=<seconds>, default 20]
// The bar and the unmapped window take half as long each. It runs in a network namespace of
// its own (the local service takes the build's API port) and sees this machine's processes
// (the X server's among them). With NUVRA_BENCH_PERF=<folder> it also records a perf profile of
// the app's processes in each state there (<state>.data; `perf report -i … --sort comm,dso,sym`).
import { spawn, spawnSync } from 'node:child_process';
import { inJourneyWorld, signInWithPassword, waitUntil } from '../../tests/e2e/lib/journey.mjs';
import { PrivatePulse, speechRaw } from '../../tests/e2e/lib/pulse.mjs';
import { control } from '../../tests/e2e/lib/service.mjs';
import { parecordFloor } from '../lib/audio_floor.mjs';
import { benchArgs, inOwnNetwork, sleep } from '../lib/bench_run.mjs';
import { DamageCounter, displayServerCpuMs, displayServerPid } from '../lib/display.mjs';
import {
  busiestThreadFamilies,
  cpuByProcess,
  cpuByThread,
  cpuPercent,
  loadText,
  mostWokenThreads,
  percent,
  processCpuMs,
  settled,
  wakeUpsByThread,
} from '../lib/processes.mjs';

const args = benchArgs();
const seconds = Number(args.find((a) => !a.startsWith('--')) ?? 60);
const idleSeconds = Number((args.find((a) => a.startsWith('--idle=')) ?? '--idle=20').split('=')[1]);
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const SPEECH =
  'Bonjour. How have you been sleeping since our last session? Take your time. ' +
  'We can come back to that later, if you prefer. What felt different this week?';
const step = (what) => console.error(`recording page bench: ${what}`);

await inOwnNetwork(import.meta.url, { ownProcesses: false, timeoutMs: (2 * seconds + idleSeconds + 240) * 1000 });

const xServer = displayServerPid();

// Everything one state of the window costs over `ms`: the app's processes, the X server, the
// screen updates from the window, and the busiest thread families. `recording()` is asked once
// before and once after (a WebDriver script costs the app and its page too, so it is not asked
// during the measurement): the state held the recording if it ran at both ends.
async function measure(app, damage, ms, recording = async () => true, name = null, audioServer = null) {
  const before = await recording();
  const profile = name && process.env.NUVRA_BENCH_PERF ? startProfile(app, name, ms) : null;
  const from = {
    at: Date.now(),
    cpu: cpuByProcess(app.driver.pid),
    threads: cpuByThread(app.driver.pid),
    wakes: wakeUpsByThread(app.driver.pid),
    x: displayServerCpuMs(xServer),
    audio: audioServer === null ? null : processCpuMs(audioServer),
    damage: await damage.read(),
  };
  await sleep(ms);
  const elapsed = Date.now() - from.at;
  const cpu = cpuByProcess(app.driver.pid);
  const threads = cpuByThread(app.driver.pid);
  const wakes = wakeUpsByThread(app.driver.pid);
  const to = {
    damage: await damage.read(),
    x: displayServerCpuMs(xServer),
    audio: audioServer === null ? null : processCpuMs(audioServer),
  };
  await profile;
  const held = before && (await recording()) ? elapsed : 0;
  const app_ = cpuPercent(from.cpu, cpu, elapsed);
  const x = from.x === null || to.x === null ? NaN : ((to.x - from.x) * 100) / elapsed;
  const audio = from.audio === null || to.audio === null ? 0 : ((to.audio - from.audio) * 100) / elapsed;
  const updates = to.damage.updates - from.damage.updates;
  return {
    app: app_,
    x,
    audio,
    wakes: mostWokenThreads(from.wakes, wakes, elapsed, 5),
    total: app_.total + (Number.isNaN(x) ? 0 : x) + audio,
    updatesPerSecond: (updates * 1000) / elapsed,
    rectanglesPerSecond: ((to.damage.rectangles - from.damage.rectangles) * 1000) / elapsed,
    pixelsPerUpdate: updates ? (to.damage.pixels - from.damage.pixels) / updates : 0,
    families: busiestThreadFamilies(from.threads, threads, elapsed, 6),
    heldSeconds: held / 1000,
    load: loadText(),
  };
}

// perf over the app's processes for `ms`; resolves when it has written its file.
function startProfile(app, name, ms) {
  const pids = cpuByProcess(app.driver.pid);
  const file = `${process.env.NUVRA_BENCH_PERF}/${name}.data`;
  const perf = spawn(
    'perf',
    ['record', '-q', '-F', '499', '-g', '-o', file, '-p', Object.keys(pids).join(','), '--', 'sleep', String(ms / 1000)],
    {
      stdio: 'ignore',
    },
  );
  return new Promise((res) => perf.once('exit', res));
}

const WINDOW_PIXELS = 1280 * 800;
let floor = null;
const line = (what, m, budget, idle) =>
  console.log(
    `${what}: app+web+network ${percent(m.app)} + X server ${Number.isNaN(m.x) ? 'n/a' : m.x.toFixed(1)} % + audio server ${m.audio.toFixed(1)} % = ${m.total.toFixed(1)} % of one core ` +
      `(budget <= ${budget} %)${floor ? `, ${(m.total / floor.total).toFixed(2)}× the floor` : ''}${idle ? `; the same page idle ${idle.total.toFixed(1)} %` : ''}; ` +
      `X damage ${m.updatesPerSecond.toFixed(1)} updates/s (${m.rectanglesPerSecond.toFixed(1)} rectangles/s, ` +
      `${((100 * m.pixelsPerUpdate) / WINDOW_PIXELS).toFixed(1)} % of the window each); ${m.load}`,
  );

let failure = null;
await inJourneyWorld('recording-page-bench', async (world) => {
  const { service, dir } = world;
  const pulse = await PrivatePulse.start();
  let damage = null;
  try {
    if (xServer === null) step(`the X server for ${process.env.DISPLAY} is not visible from here: its CPU is left out`);
    pulse.play(speechRaw(dir, SPEECH));
    step('speech playing into the microphone');
    step('the floor: parecord recording the same microphone');
    floor = await parecordFloor(pulse, dir, (seconds / 2) * 1000);
    const session = await control(service, 'POST', 'clinical/sessions', {
      fields: { patient_uuid: PATIENT, title: 'Bench session', notes: '', report_status: 'none', can_generate_report: false },
    });
    const app = await world.start({ env: { ...world.env, ...pulse.env }, scriptTimeoutMs: 60_000 });
    await signInWithPassword(app, service.demo);
    const sessionPage = async () => {
      await app.script(`location.assign('/sessions-v3/${session.uuid}'); return true;`);
      await app.waitFor('[data-testid="capture-start"], [data-testid="capture-stop"]', 30_000);
    };
    await sessionPage();
    const startEnabled = () => app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`);
    await waitUntil('the start button enabled', startEnabled, 30_000);
    damage = await DamageCounter.start(app.windowId());
    const settledIn = await settled(app.driver.pid);
    step(`session page shown, settled after ${settledIn} ms`);
    const idle = await measure(app, damage, idleSeconds * 1000, undefined, 'idle');

    // Recording, wherever the page is: the live card on the session page, the bar elsewhere.
    const recording = () =>
      app
        .script(
          `return document.querySelector('[data-testid="capture-live"], [data-testid="capture-status-bar-v3"][data-status="recording"]') !== null;`,
        )
        .catch(() => false);
    await app.click('[data-testid="capture-start"]');
    await waitUntil('recording', recording, 30_000);
    await sleep(3_000); // past the start
    step('recording with the session page shown');
    const shown = await measure(app, damage, seconds * 1000, recording, 'shown', pulse.daemon.pid);

    await app.click('[data-nav="/dashboard"]');
    await app.waitFor('[data-testid="capture-status-bar-v3"][data-status="recording"]', 20_000);
    await sleep(2_000);
    step('recording behind the bar');
    const bar = await measure(app, damage, (seconds / 2) * 1000, recording, 'bar', pulse.daemon.pid);

    const window = app.windowId();
    spawnSync('xdotool', ['windowunmap', '--sync', window], { timeout: 10_000 });
    await waitUntil('the page hidden', () => app.script(`return document.visibilityState === 'hidden';`), 10_000);
    await sleep(2_000);
    step('recording with the window unmapped');
    const unmapped = await measure(app, damage, (seconds / 2) * 1000, recording, 'unmapped', pulse.daemon.pid);
    spawnSync('xdotool', ['windowmap', '--sync', window], { timeout: 10_000 });

    console.log(
      `the floor, parecord --rate=16000 --channels=1 --format=s16le recording the same microphone: ${floor.total.toFixed(1)} % of one core ` +
        `(parecord ${floor.recorder.toFixed(1)}, audio server ${floor.server.toFixed(1)}); ${floor.load}`,
    );
    line(`recording with speech, the session page shown (${shown.heldSeconds.toFixed(0)} s recorded)`, shown, 3, idle);
    line(`recording with speech, behind the recording bar on the dashboard (${bar.heldSeconds.toFixed(0)} s)`, bar, 1);
    line(`recording with speech, the window unmapped (${unmapped.heldSeconds.toFixed(0)} s)`, unmapped, 1);
    line(`the session page idle, settled (${idleSeconds} s)`, idle, 1);
    console.log(`busiest thread families with the page shown (% of one core): ${shown.families}`);
    console.log(`busiest thread families behind the bar: ${bar.families}`);
    console.log(`busiest thread families with the window unmapped: ${unmapped.families}`);
    for (const [what, m] of [
      ['the page shown', shown],
      ['behind the bar', bar],
      ['unmapped', unmapped],
    ])
      console.log(`most woken threads, ${what} (voluntary switches a second): ${m.wakes}`);
    for (const [what, m, ms] of [
      ['the page shown', shown, seconds],
      ['behind the bar', bar, seconds / 2],
      ['unmapped', unmapped, seconds / 2],
    ])
      if (m.heldSeconds < 0.9 * ms) throw new Error(`${what}: recorded only ${m.heldSeconds.toFixed(0)} s of ${ms} s`);
    await sessionPage();
    await app.click('[data-testid="capture-stop"]').catch(() => undefined);
  } catch (error) {
    failure = error;
    step(`failed: ${error.message}`);
  } finally {
    damage?.stop();
    await pulse.stop();
  }
});
if (failure) {
  console.error(`recording page bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
