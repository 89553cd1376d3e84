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
// Then the same again on a fresh start of the app under a headless Wayland compositor (sway,
// software rendering, bench/lib/sway.mjs) with the compositor counted as the display server,
// each state beside its X11 figure (there the hidden state is the window on a workspace not
// shown; no damage counts). Run under a display:
//   scripts/with-test-env node bench/recording_page/run.mjs [seconds with the page shown, default 60] [--idle=<seconds>, default 20]
// The bar and the unmapped window take half as long each. It runs in a network namespace of
// its own (the local service takes the build's API port) and sees this machine's processes
// (the X server's among them). With NUVRA_BENCH_PERF=<folder> it also records a perf profile of
// the app's processes in each state there (<state>.data; `perf report -i … --sort comm,dso,sym`).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inJourneyWorld, signInWithPassword, waitUntil } from '../../tests/e2e/lib/journey.mjs';
import { PrivatePulse, speechRaw } from '../../tests/e2e/lib/pulse.mjs';
import { control } from '../../tests/e2e/lib/service.mjs';
import { parecordFloor } from '../lib/audio_floor.mjs';
import { inPrivateNetwork } from '../../tests/e2e/lib/private_network.mjs';
import { benchArgs, inOwnNetwork, sleep } from '../lib/bench_run.mjs';
import { DamageCounter, displayServerCpuMs, displayServerPid } from '../lib/display.mjs';
import { HeadlessSway, swayAvailable } from '../lib/sway.mjs';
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

// The compositor runs outside the bench's network (see bench/lib/sway.mjs) for the whole run.
if (!inPrivateNetwork() && !process.env.NUVRA_BENCH_SWAY) {
  if (!swayAvailable()) step('sway is not installed (scripts/setup installs it): the Wayland run is left out');
  else {
    const sway = await HeadlessSway.start();
    process.env.NUVRA_BENCH_SWAY = sway.describe();
    process.on('exit', () => sway.stopNow());
  }
}

await inOwnNetwork(import.meta.url, { ownProcesses: false, timeoutMs: (5 * seconds + 2 * idleSeconds + 420) * 1000 });

const xServer = displayServerPid();

// Everything one state of the window costs over `ms`: the app's processes, the X server, the
// screen updates from the window, and the busiest thread families. `recording()` is asked once
// before and once after (a WebDriver script costs the app and its page too, so it is not asked
// during the measurement): the state held the recording if it ran at both ends.
async function measure(app, damage, ms, recording = async () => true, name = null, audioServer = null, displayServer = xServer) {
  const before = await recording();
  const ui = app.pid();
  const profile = name && process.env.NUVRA_BENCH_PERF ? startProfile(app, name, ms) : null;
  const from = {
    at: Date.now(),
    cpu: cpuByProcess(app.driver.pid),
    threads: cpuByThread(app.driver.pid),
    wakes: wakeUpsByThread(app.driver.pid),
    x: displayServerCpuMs(displayServer),
    audio: audioServer === null ? null : processCpuMs(audioServer),
    damage: damage ? await damage.read() : null,
    faults: minorFaults(ui),
  };
  await sleep(ms);
  const elapsed = Date.now() - from.at;
  const cpu = cpuByProcess(app.driver.pid);
  const threads = cpuByThread(app.driver.pid);
  const wakes = wakeUpsByThread(app.driver.pid);
  const to = {
    damage: damage ? await damage.read() : null,
    x: displayServerCpuMs(displayServer),
    audio: audioServer === null ? null : processCpuMs(audioServer),
    faults: minorFaults(ui),
  };
  await profile;
  const held = before && (await recording()) ? elapsed : 0;
  const app_ = cpuPercent(from.cpu, cpu, elapsed);
  const x = from.x === null || to.x === null ? NaN : ((to.x - from.x) * 100) / elapsed;
  const audio = from.audio === null || to.audio === null ? 0 : ((to.audio - from.audio) * 100) / elapsed;
  const noDamage = { updates: NaN, rectangles: NaN, pixels: NaN };
  from.damage ??= noDamage;
  to.damage ??= noDamage;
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
    server: x,
    faultsPerSecond: ((to.faults - from.faults) * 1000) / elapsed,
    families: busiestThreadFamilies(from.threads, threads, elapsed, 6),
    heldSeconds: held / 1000,
    load: loadText(),
  };
}

// Minor page faults of a process so far: a window that takes a fresh buffer for each frame
// faults its pages in again each time (a 1280 × 800 frame is 1,000 pages).
function minorFaults(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
  } catch {
    return NaN;
  }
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
const line = (what, m, budget, idle, server = 'X server', against = null) =>
  console.log(
    `${what}: app+web+network ${percent(m.app)} + ${server} ${Number.isNaN(m.x) ? 'n/a' : m.x.toFixed(1)} % + audio server ${m.audio.toFixed(1)} % = ${m.total.toFixed(1)} % of one core ` +
      `(budget <= ${budget} %)${floor ? `, ${(m.total / floor.total).toFixed(2)}× the floor` : ''}${against ? `, ${(m.total / against.total).toFixed(2)}× the same under X11` : ''}${idle ? `; the same page idle ${idle.total.toFixed(1)} %` : ''}; ` +
      (Number.isNaN(m.updatesPerSecond)
        ? ''
        : `X damage ${m.updatesPerSecond.toFixed(1)} updates/s (${m.rectanglesPerSecond.toFixed(1)} rectangles/s, ` +
          `${((100 * m.pixelsPerUpdate) / WINDOW_PIXELS).toFixed(1)} % of the window each); `) +
      `UI process ${m.faultsPerSecond.toFixed(0)} page faults/s; ${m.load}`,
  );

const SHOWN_BUDGET = 3;

// NUVRA_BENCH_WAYLAND_VARIANTS='[{"name": "…", "env": {…}}]': further Wayland runs in the same
// run, each with that environment added to the app's (settings tried against the plain run).
const variants = JSON.parse(process.env.NUVRA_BENCH_WAYLAND_VARIANTS ?? '[]');

// One display's run on a fresh start of the app: sign in, the session page idle once it has
// settled, then recording in the three states. `display` = { name, server (pid or null), env,
// damage(app) (a DamageCounter or null), hide(app), show(app) }.
async function threeStates(world, pulse, display) {
  const { service, dir } = world;
  const session = await control(service, 'POST', 'clinical/sessions', {
    fields: {
      patient_uuid: PATIENT,
      title: `Bench session (${display.name})`,
      notes: '',
      report_status: 'none',
      can_generate_report: false,
    },
  });
  const home = join(dir, `app-${display.name}`);
  mkdirSync(home, { recursive: true });
  const app = await world.start({ home, env: { ...world.env, ...pulse.env, ...display.env }, scriptTimeoutMs: 60_000 });
  let damage = null;
  try {
    // A fresh home may still find the account's keys in the run's keyring from the start before.
    await app.waitFor('[data-page="/auth/login"], [data-slot="app-header"]', 30_000);
    if (await app.script(`return document.querySelector('[data-page="/auth/login"]') !== null;`))
      await signInWithPassword(app, service.demo);
    const sessionPage = async () => {
      await app.script(`location.assign('/sessions-v3/${session.uuid}'); return true;`);
      await app.waitFor('[data-testid="capture-start"], [data-testid="capture-stop"]', 30_000);
    };
    await sessionPage();
    const startEnabled = () => app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`);
    await waitUntil('the start button enabled', startEnabled, 30_000);
    damage = await display.damage(app);
    const settledIn = await settled(app.driver.pid);
    step(`${display.name}: session page shown, settled after ${settledIn} ms`);
    const at = (name) => `${display.name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-${name}`;
    const idle = await measure(app, damage, idleSeconds * 1000, undefined, at('idle'), null, display.server);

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
    step(`${display.name}: recording with the session page shown`);
    const shown = await measure(app, damage, seconds * 1000, recording, at('shown'), pulse.daemon.pid, display.server);

    await app.click('[data-nav="/dashboard"]');
    await app.waitFor('[data-testid="capture-status-bar-v3"][data-status="recording"]', 20_000);
    await sleep(2_000);
    step(`${display.name}: recording behind the bar`);
    const bar = await measure(app, damage, (seconds / 2) * 1000, recording, at('bar'), pulse.daemon.pid, display.server);

    const hidden = await display.hide(app);
    await sleep(2_000);
    step(`${display.name}: recording with the window ${display.hidden}`);
    const unmapped = await measure(app, damage, (seconds / 2) * 1000, recording, at('unmapped'), pulse.daemon.pid, display.server);
    await display.show(app);
    for (const [what, m, ms] of [
      ['the page shown', shown, seconds],
      ['behind the bar', bar, seconds / 2],
      [`the window ${display.hidden}`, unmapped, seconds / 2],
    ])
      if (m.heldSeconds < 0.9 * ms) throw new Error(`${display.name}, ${what}: recorded only ${m.heldSeconds.toFixed(0)} s of ${ms} s`);
    await sessionPage();
    await app.click('[data-testid="capture-stop"]').catch(() => undefined);
    return { idle, shown, bar, unmapped, hidden };
  } finally {
    damage?.stop();
    if (process.env.NUVRA_BENCH_APP_LOG)
      writeFileSync(join(process.env.NUVRA_BENCH_APP_LOG, `${display.name.replace(/[^A-Za-z0-9]+/g, '-')}.log`), app.driverLog);
    await app.stop();
    world.app = undefined;
  }
}

function printStates(display, states, x11 = null) {
  const { idle, shown, bar, unmapped } = states;
  const server = display.name === 'X11' ? 'X server' : 'compositor';
  const name = display.name;
  line(
    `${name}: recording with speech, the session page shown (${shown.heldSeconds.toFixed(0)} s recorded)`,
    shown,
    SHOWN_BUDGET,
    idle,
    server,
    x11?.shown,
  );
  line(
    `${name}: recording with speech, behind the recording bar on the dashboard (${bar.heldSeconds.toFixed(0)} s)`,
    bar,
    1,
    null,
    server,
    x11?.bar,
  );
  line(
    `${name}: recording with speech, the window ${display.hidden} (${unmapped.heldSeconds.toFixed(0)} s; ${states.hidden})`,
    unmapped,
    1,
    null,
    server,
    x11?.unmapped,
  );
  line(`${name}: the session page idle, settled (${idleSeconds} s)`, idle, 1, null, server, x11?.idle);
  console.log(`${name}: busiest thread families with the page shown (% of one core): ${shown.families}`);
  console.log(`${name}: busiest thread families behind the bar: ${bar.families}`);
  console.log(`${name}: busiest thread families with the window ${display.hidden}: ${unmapped.families}`);
  for (const [what, m] of [
    ['the page shown', shown],
    ['behind the bar', bar],
    [display.hidden, unmapped],
  ])
    console.log(`${name}: most woken threads, ${what} (voluntary switches a second): ${m.wakes}`);
}

const x11 = {
  name: 'X11',
  server: xServer,
  env: {},
  hidden: 'unmapped',
  damage: (app) => DamageCounter.start(app.windowId()),
  async hide(app) {
    this.window = app.windowId();
    spawnSync('xdotool', ['windowunmap', '--sync', this.window], { timeout: 10_000 });
    await waitUntil('the page hidden', () => app.script(`return document.visibilityState === 'hidden';`), 10_000);
    return 'the page hidden';
  },
  async show() {
    spawnSync('xdotool', ['windowmap', '--sync', this.window], { timeout: 10_000 });
  },
};

// Under sway the window cannot be unmapped from outside: hidden is the window left on a
// workspace that is not shown (sway then sends it no frame callbacks).
const wayland = (sway, variant = null) => ({
  name: variant ? `Wayland with ${variant.name}` : 'Wayland',
  server: sway.pid,
  env: { ...sway.env, ...variant?.env },
  hidden: 'on another workspace',
  damage: async () => null,
  async hide(app) {
    sway.run('workspace', '2');
    const page = await app.script(`return document.visibilityState;`).catch(() => 'not answered');
    const window = sway.windows().find((w) => w.pid === app.pid());
    return `the page says ${page}, sway says ${window?.visible ? 'visible' : 'not visible'}`;
  },
  async show() {
    sway.run('workspace', '1');
  },
});

let failure = null;
await inJourneyWorld('recording-page-bench', async (world) => {
  const { dir } = world;
  const pulse = await PrivatePulse.start();
  let sway = null;
  try {
    if (xServer === null) step(`the X server for ${process.env.DISPLAY} is not visible from here: its CPU is left out`);
    pulse.play(speechRaw(dir, SPEECH));
    step('speech playing into the microphone');
    step('the floor: parecord recording the same microphone');
    floor = await parecordFloor(pulse, dir, (seconds / 2) * 1000);
    const onX11 = await threeStates(world, pulse, x11);
    let onWayland = null;
    if (process.env.NUVRA_BENCH_SWAY) {
      sway = HeadlessSway.attach(process.env.NUVRA_BENCH_SWAY);
      onWayland = await threeStates(world, pulse, wayland(sway));
      for (const variant of variants) variant.states = await threeStates(world, pulse, wayland(sway, variant));
    }
    console.log(
      `the floor, parecord --rate=16000 --channels=1 --format=s16le recording the same microphone: ${floor.total.toFixed(1)} % of one core ` +
        `(parecord ${floor.recorder.toFixed(1)}, audio server ${floor.server.toFixed(1)}); ${floor.load}`,
    );
    printStates(x11, onX11);
    if (onWayland) printStates(wayland(sway), onWayland, onX11);
    for (const variant of variants) printStates(wayland(sway, variant), variant.states, onX11);
  } catch (error) {
    failure = error;
    step(`failed: ${error.message}`);
  } finally {
    await sway?.stop();
    await pulse.stop();
  }
});
if (failure) {
  console.error(`recording page bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
