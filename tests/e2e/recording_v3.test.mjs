// A session recorded in the real app on the current path: the private PulseAudio microphone
// plays speech, the page's recorder drives the native recorder, the native worker delivers
// to the local service. The recording bar shows while it runs (with no meter on the page, or the
// window unmapped, the page still hears the level cross the audio-health floor; the session's own
// page's meter follows the voice); a reload stops and delivers
// the recording the new page does not know, with the capture-lost notice; closing the window
// while recording asks first ("Keep capturing" keeps both, "Quit" stops and closes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { axeViolations, blocking, describeViolation, settle } from './lib/axe.mjs';
import {
  assertDeliveredOnce,
  inJourneyWorld,
  recordingDir,
  segmentsRecorded,
  signInWithPassword,
  waitUntil,
  withRecorderHooks,
} from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { keys, visibleWindows } from './lib/save_panel.mjs';
import { control, patchAccount } from './lib/service.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = resolve(here, 'artifacts');
const SESSION = '3e9f2c71-5a4b-4c8d-9e1f-2a3b4c5d6e7f';
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';

const recorder = (app) =>
  app.script(`const r = window.__nuvraTestHooks && window.__nuvraTestHooks.audioV3Recorder;
  return r ? { status: r.status, errorName: r.errorName, recordingUuid: r.recordingUuid } : null;`);
const level = (app) => app.script(`return window.__nuvraTestHooks.audioV3Recorder.level;`);
const liveMeter = (app) =>
  app.script(`return document.querySelector('[data-testid="capture-live"] [role="meter"]')?.getAttribute('aria-valuenow') ?? null;`);
const start = (app, session = SESSION) =>
  app.script(`return await window.__nuvraTestHooks.audioV3Recorder.start(${JSON.stringify(session)});`);
const bar = (app) =>
  app.script(`const b = document.querySelector('[data-testid="capture-status-bar-v3"]');
  return b ? { status: b.dataset.status, text: b.textContent.replace(/\\s+/g, ' ').trim() } : null;`);
const barClock = (app) => app.script(`return document.querySelector('[data-testid="capture-status-bar-v3-elapsed"]')?.textContent ?? '';`);
const toastText = (app) =>
  app.script(`return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent.trim()).join(' | ');`);

// The dashboard with the recording bar has nothing axe-core calls critical or serious, in both
// themes; the pages change inside the app (a load of its own would end the recording). Light
// last: the page started in it.
async function axeWithTheBar(app, lang) {
  for (const theme of ['dark', 'light']) {
    await app.click('[data-nav="/settings"]');
    await app.click('a[href="/settings/appearance"]');
    await app.click(`[data-theme-choice="${theme}"]`);
    await app.waitFor(`[data-theme-choice="${theme}"][aria-pressed="true"]`);
    await app.click('[data-nav="/dashboard"]');
    await app.waitFor('[data-page="/(app)/dashboard"]');
    await app.waitFor('[data-testid="capture-status-bar-v3"][data-status="recording"]');
    await settle(app);
    const bad = blocking(await axeViolations(app)).map(describeViolation);
    assert.deepEqual(bad, [], `axe on the dashboard with the recording bar (${lang}/${theme})`);
  }
}

// The app's visible windows (the main one and any dialog it shows).
function appWindows(home) {
  const pids = processesWith(`NUVRA_E2E_HOME=${home}`);
  return pids.flatMap((pid) => visibleWindows(pid));
}
function windowNamed(home, name) {
  for (const id of appWindows(home)) {
    const r = spawnSync('xdotool', ['getwindowname', id], { encoding: 'utf8' });
    if (r.stdout.trim() === name) return id;
  }
  return null;
}
function requestClose(id) {
  assert.ok(id, 'the app has a visible window');
  const r = spawnSync('python3', [join(here, 'lib/close_window.py'), id], { encoding: 'utf8', timeout: 10_000 });
  assert.equal(r.status, 0, `${r.stderr} ${r.signal ?? ''} ${r.error ?? ''}`);
}
function screenshotRoot(file) {
  spawnSync('import', ['-window', 'root', file]);
}

const NAME = 'the real app records a session through the native path, with the bar, the reload rule and the close guard';

if (!inPrivateNetwork()) {
  test(NAME, { skip: pulseSkip() }, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true });
    assert.equal(code, 0, output);
  });
} else
  test(`${NAME} (inside its own network)`, async () => {
    await inJourneyWorld('recording-v3', async (world) => {
      const { dir, home, service, keyring } = world;
      mkdirSync(ARTIFACTS, { recursive: true });
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work. The client feels calmer now.'));
        // The recorder is reachable from the test's scripts; nothing else changes.
        const env = withRecorderHooks(world, pulse);
        const app = await world.start({ env, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo, { landing: '[data-page="/(app)/dashboard"]' });
        await waitUntil('the recorder', () => recorder(app));

        // 1. 25 seconds, with the bar on the dashboard, delivered by the native worker.
        const session = await control(service, 'POST', 'clinical/sessions', {
          fields: { patient_uuid: PATIENT, title: 'Recorded session', notes: '', report_status: 'none', can_generate_report: false },
        });
        const firstCalled = Date.now();
        assert.equal(
          await start(app, session.uuid),
          true,
          JSON.stringify({ ...(await recorder(app)), onLine: await app.script('return navigator.onLine;') }),
        );
        const first = (await recorder(app)).recordingUuid;
        const shown = await waitUntil('the recording bar', async () => ((await bar(app))?.status === 'recording' ? bar(app) : null));
        assert.match(shown.text, /Capture in progress/);
        // The pictures and checks of a bar that has run a while: a first segment on disk.
        await segmentsRecorded(home, first, 1);
        writeFileSync(join(ARTIFACTS, 'real-app-recording-bar-en.png'), await app.screenshot());
        await axeWithTheBar(app, 'en');
        // The dashboard draws no meter, so the recorder hears the level only as it crosses the
        // audio-health floor, both ways (the speech's pauses); so does it with the window unmapped,
        // where the page draws nothing at all. The session's own page has a meter: it follows the
        // voice.
        const quietAndVoice = async (what) => {
          const heard = new Set();
          await waitUntil(what, async () => {
            heard.add((await level(app)) >= 10 ** (-55 / 20) ? 'voice' : 'quiet');
            return heard.size === 2;
          });
        };
        await quietAndVoice('quiet and voice heard without a meter');
        const window = app.windowId();
        spawnSync('xdotool', ['windowunmap', '--sync', window], { timeout: 10_000 });
        await waitUntil('the page hidden', () => app.script(`return document.visibilityState === 'hidden';`), 10_000);
        await quietAndVoice('quiet and voice heard while hidden');
        assert.equal((await recorder(app)).status, 'recording');
        spawnSync('xdotool', ['windowmap', '--sync', window], { timeout: 10_000 });
        await waitUntil('the page visible', () => app.script(`return document.visibilityState === 'visible';`), 10_000);
        await app.click(`[data-testid="capture-status-bar-v3"] a[href="/sessions-v3/${session.uuid}"]`);
        const shownLevels = new Set();
        await waitUntil('the session page meter moving', async () => {
          const shown = await liveMeter(app);
          if (shown !== null) shownLevels.add(shown);
          return shownLevels.size >= 3;
        });
        await app.click('[data-nav="/dashboard"]');
        await waitUntil('the bar again', async () => (await bar(app))?.status === 'recording');
        await waitUntil('segment 0 confirmed while recording', async () =>
          (await control(service, 'GET', `recordings/${first}`)).confirmed_segment_indexes.includes(0),
        );
        // More than one segment, so a full one and a last partial one are delivered.
        const recorded = await segmentsRecorded(home, first, 2);
        await app.script(`await window.__nuvraTestHooks.audioV3Recorder.stop(); return true;`);
        const stopped = Date.now();
        assert.equal(await bar(app), null);
        await waitUntil(
          'the first recording completed',
          async () => (await control(service, 'GET', `recordings/${first}`)).status === 'completed',
          30_000,
        );
        assertDeliveredOnce(await control(service, 'GET', `recordings/${first}`), {
          min: recorded * 10,
          // Never more audio than the time the capture could have run.
          max: (stopped - firstCalled) / 1000 + 1.5,
        });
        await waitUntil('the delivered recording removed locally', () => !existsSync(recordingDir(home, first)), 30_000);

        // 2. Closing the window while recording asks; "Keep capturing" keeps the window and the recording.
        const secondCalled = Date.now();
        assert.equal(await start(app), true);
        const second = (await recorder(app)).recordingUuid;
        await waitUntil(
          'the second capture on the bar and on disk',
          async () => (await bar(app))?.status === 'recording' && existsSync(join(recordingDir(home, second), 'manifest.json')),
        );
        const main = appWindows(home)[0];
        requestClose(main);
        const dialog = await waitUntil('the close dialog', () => windowNamed(home, 'Capture in progress'), 10_000);
        screenshotRoot(join(ARTIFACTS, 'real-app-close-dialog-en.png'));
        keys(dialog, 'Escape');
        await waitUntil('the dialog gone', () => !windowNamed(home, 'Capture in progress'), 10_000);
        assert.equal((await recorder(app)).status, 'recording');

        // 3. A reload: the new page stops the recording it does not know; it is delivered, and the page says so.
        // Some audio for the new page to stop and deliver.
        const beforeReload = await segmentsRecorded(home, second, 1);
        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil(
          'the capture-lost notice',
          async () => /The page was reloaded during a recording/.test(await toastText(app).catch(() => '')),
          30_000,
        );
        const noticed = Date.now();
        writeFileSync(join(ARTIFACTS, 'real-app-capture-lost-en.png'), await app.screenshot());
        assert.equal((await recorder(app)).status, 'capture-lost');
        await waitUntil(
          'the reloaded recording completed',
          async () => (await control(service, 'GET', `recordings/${second}`)).status === 'completed',
          40_000,
        );
        // It ran until the new page stopped it: what was on disk at the reload, and no longer
        // than until the notice.
        assertDeliveredOnce(await control(service, 'GET', `recordings/${second}`), {
          min: beforeReload * 10,
          max: (noticed - secondCalled) / 1000 + 1.5,
        });

        // 4. In French: the bar and the close dialog; "Quitter" stops the recording and closes the window.
        const token = await keyring.lookup('app.mynuvra.desktop.session.v1', 'https://localhost:8443');
        assert.equal(await patchAccount(service, token, { language: 'fr' }), 200);
        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil(
          'the French dashboard',
          async () =>
            (await app.script(`return document.body.innerText.includes('Tableau de bord');`).catch(() => false)) &&
            recorder(app).catch(() => null),
          30_000,
        );
        assert.equal(await start(app), true);
        const third = (await recorder(app)).recordingUuid;
        const french = await waitUntil('the French bar', async () => ((await bar(app))?.status === 'recording' ? bar(app) : null));
        assert.match(french.text, /Capture en cours/);
        await waitUntil('the French bar counting', async () => /[1-9]/.test(await barClock(app)));
        writeFileSync(join(ARTIFACTS, 'real-app-recording-bar-fr.png'), await app.screenshot());
        await axeWithTheBar(app, 'fr');
        requestClose(appWindows(home)[0]);
        const again = await waitUntil('the close dialog', () => windowNamed(home, 'Capture en cours'), 10_000);
        screenshotRoot(join(ARTIFACTS, 'real-app-close-dialog-fr.png'));
        keys(again, 'Return');
        await waitUntil(
          'the app gone',
          () =>
            processesWith(`NUVRA_E2E_HOME=${home}`).filter((pid) => /nuvra-desktop/.test(readFileSync(`/proc/${pid}/cmdline`, 'latin1')))
              .length === 0,
          20_000,
        );
        const manifest = JSON.parse(readFileSync(join(recordingDir(home, third), 'manifest.json'), 'utf8'));
        assert.equal(manifest.status, 'stopped');
      } finally {
        await pulse.stop();
      }
    });
  });
