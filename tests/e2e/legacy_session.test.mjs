// A session recorded on the legacy path in the real app: the legacy session page starts and
// stops a capture of the private PulseAudio microphone through the native capture and the
// native sync worker, which deliver it to the local service; the status bar follows the
// recording to another page; closing the window asks first ("Keep capturing" keeps it);
// a reload stops the capture the new page does not know and it is delivered; in French,
// "Quitter" stops the recording and the window goes, the audio delivered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clockSeconds, inJourneyWorld, signInWithPassword, waitUntil, withRecorderHooks } from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { PrivateLogind } from './lib/logind.mjs';
import { allowedSkip, PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { keys, visibleWindows } from './lib/save_panel.mjs';
import { control, controlBytes, patchAccount } from './lib/service.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = resolve(here, 'artifacts');
// A draft session of the demo practice with its patient (the local service's seed).
const SESSION = '5e551000-0000-4000-8000-000000000001';
const SEGMENT_BYTES = 320_000; // 10 s of 16 kHz mono 16-bit
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

const engine = (app) =>
  app.script(`const r = window.__nuvraTestHooks && window.__nuvraTestHooks.legacySessionRecorder;
  return r ? { phase: r.phase, uuid: r.recording ? r.recording.uuid : null, failure: r.lastFailureReason } : null;`);
const toastText = (app) =>
  app.script(`return [...document.querySelectorAll('[data-sonner-toast], [role="alert"]')].map((t) => t.textContent.trim()).join(' | ');`);
const nativeCapture = async (app) => {
  const answer = await app.invoke('recording_native_capture_status', {});
  assert.ok(answer && 'ok' in answer, `the capture status: ${JSON.stringify(answer)}`);
  return answer.ok;
};
// Waits until the native capture has taken `seconds` of audio by its own count of 16 kHz
// frames (a loaded machine records late; the wall clock says nothing of it) and resolves
// with what it has.
const captured = (app, seconds) =>
  waitUntil(
    `${seconds} s captured`,
    async () => {
      const taken = ((await nativeCapture(app)).stats?.canonical_frames ?? 0) / 16_000;
      return taken >= seconds && taken;
    },
    120_000,
  );
const bar = (app) =>
  app.script(`const b = document.querySelector('[data-testid="recording-status-bar-legacy"]');
  return b ? b.textContent.replace(/\\s+/g, ' ').trim() : null;`);

// The app's visible windows (the main one and any dialog it shows).
function appWindows(home) {
  return processesWith(`NUVRA_E2E_HOME=${home}`).flatMap((pid) => visibleWindows(pid));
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
const appRunning = (home) =>
  processesWith(`NUVRA_E2E_HOME=${home}`).some((pid) => {
    try {
      return /nuvra-desktop/.test(readFileSync(`/proc/${pid}/cmdline`, 'latin1'));
    } catch {
      return false;
    }
  });

/** The service closed the recording with every declared index confirmed once, with the very bytes. */
async function assertDelivered(service, uuid, { minSeconds, maxSeconds }) {
  const r = await control(service, 'GET', `legacy-recordings/${uuid}`);
  const count = r.expected_segment_count;
  assert.ok(Number.isInteger(count) && count > 0, JSON.stringify(r).slice(0, 600));
  assert.deepEqual(r.confirmed_segment_indexes, [...Array(count).keys()], JSON.stringify(r).slice(0, 600));
  assert.deepEqual(
    Object.values(r.uploads_after_confirmation ?? {}).filter((n) => n > 0),
    [],
    'no upload after confirmation',
  );
  let bytes = 0;
  for (const segment of r.segments) {
    const body = await controlBytes(service, `legacy-recordings/${uuid}/segments/${segment.index}`);
    assert.equal(body.length, segment.byte_size);
    assert.equal(sha256(body), segment.sha256);
    if (segment.index < count - 1) assert.equal(segment.byte_size, SEGMENT_BYTES, `segment ${segment.index}`);
    bytes += body.length;
  }
  const seconds = bytes / 32_000;
  assert.ok(seconds >= minSeconds && seconds <= maxSeconds, `${seconds} s delivered, ${minSeconds} to ${maxSeconds} s expected`);
  assert.deepEqual((await control(service, 'GET', 'violations')).violations, []);
  return r;
}

const closedAt = async (service, uuid, timeoutMs) =>
  waitUntil(
    `recording ${uuid} closed at the service`,
    async () => {
      const r = await control(service, 'GET', `legacy-recordings/${uuid}`);
      return r.recording_status === 'closed' && r.confirmed_segment_indexes.length === r.expected_segment_count ? r : null;
    },
    timeoutMs,
  );

const NAME =
  'the real app records on the legacy session page through the native path, with the status bar, the close guard and the reload rule';

if (!inPrivateNetwork()) {
  const skip =
    pulseSkip() || allowedSkip(!PrivateLogind.installed() && 'dbus-daemon, gdbus or python3-dbusmock is not installed', 'dbusmock');
  test(NAME, { skip }, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true, timeoutMs: 300_000 });
    assert.equal(code, 0, output);
    for (const line of output.split('\n')) if (line.includes('# the window went')) console.log(line.trim());
  });
} else
  test(`${NAME} (inside its own network)`, { timeout: 290_000 }, async () => {
    await inJourneyWorld('legacy-session', async (world) => {
      const { dir, home, service, keyring } = world;
      mkdirSync(ARTIFACTS, { recursive: true });
      const pulse = await PrivatePulse.start();
      // The legacy path refuses to record when it cannot keep the machine awake.
      const logind = await PrivateLogind.start().catch(async (error) => {
        await pulse.stop();
        throw error;
      });
      try {
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work. The client feels calmer now.'));
        const env = withRecorderHooks(world, pulse, logind);
        const app = await world.start({ env, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo, { landing: '[data-page="/(app)/dashboard"]' });
        const store = join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v2', 'recordings');
        const openSessionPage = async () => {
          await app.script(`location.assign('/sessions/${SESSION}'); return true;`);
          await app.waitFor('[data-testid="legacy-capture-start"]', 30_000);
        };
        const startCapture = async () => {
          const clicked = Date.now();
          await app.clickWhenEnabled('[data-testid="legacy-capture-start"]');
          const live = await waitUntil(
            'recording',
            async () => {
              const e = await engine(app);
              return e?.phase === 'recording' ? e : null;
            },
            30_000,
          ).catch(async (error) => {
            error.message += ` (engine ${JSON.stringify(await engine(app))}, shown: ${await toastText(app)})`;
            throw error;
          });
          return { uuid: live.uuid, clicked };
        };

        // 1. Start and stop on the session page: the native worker delivers 25 s, nothing stays behind.
        await openSessionPage();
        const first = await startCapture();
        const held = () => logind.inhibitors().filter(([what, who]) => who === 'Nuvra' && what.includes('idle'));
        assert.equal(held().length, 1, `the machine is held awake while recording: ${JSON.stringify(logind.inhibitors())}`);
        await waitUntil(
          'segment 0 confirmed while recording',
          async () => (await control(service, 'GET', `legacy-recordings/${first.uuid}`)).confirmed_segment_indexes.includes(0),
          30_000,
        );
        const firstTaken = await captured(app, 25);
        await app.clickWhenEnabled('[data-testid="legacy-capture-stop"]');
        await waitUntil('idle after the stop', async () => (await engine(app))?.phase === 'idle', 30_000);
        const stopped = Date.now();
        await closedAt(service, first.uuid, 30_000);
        await assertDelivered(service, first.uuid, {
          minSeconds: firstTaken - 0.1,
          // Never more audio than the time the capture could have run.
          maxSeconds: (stopped - first.clicked) / 1000 + 2,
        });
        await waitUntil('the delivered recording removed locally', () => !existsSync(join(store, first.uuid)), 30_000);
        assert.equal((await nativeCapture(app)).active, false);
        await waitUntil('the machine let go after the stop', () => held().length === 0, 10_000);

        // 2. The status bar on another page; closing the window asks, "Keep capturing" keeps it.
        const second = await startCapture();
        assert.equal(await bar(app), null, "no bar on the recording's own page");
        await app.click('a[href="/dashboard"]');
        const shown = await waitUntil('the status bar on the dashboard', () => bar(app), 15_000);
        assert.match(shown, /Capture in progress/);
        await waitUntil('the status bar counting', async () => clockSeconds(await bar(app)) >= 1);
        writeFileSync(join(ARTIFACTS, 'real-app-legacy-status-bar-en.png'), await app.screenshot());
        requestClose(appWindows(home)[0]);
        const dialog = await waitUntil('the close dialog', () => windowNamed(home, 'Capture in progress'), 10_000);
        spawnSync('import', ['-window', 'root', join(ARTIFACTS, 'real-app-legacy-close-dialog-en.png')]);
        keys(dialog, 'Escape');
        await waitUntil('the dialog gone', () => !windowNamed(home, 'Capture in progress'), 10_000);
        assert.equal((await engine(app)).phase, 'recording');
        assert.equal((await nativeCapture(app)).active, true);

        // 3. A reload: the new page stops the capture it does not know, and it is delivered.
        const secondTaken = await captured(app, 14);
        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil(
          'the orphaned capture stopped',
          async () => {
            const e = await engine(app).catch(() => null);
            return e && e.phase === 'idle' && !(await nativeCapture(app)).active;
          },
          30_000,
        );
        const orphanStopped = Date.now();
        await waitUntil('the machine let go after the orphan stopped', () => held().length === 0, 10_000);
        await closedAt(service, second.uuid, 60_000);
        await assertDelivered(service, second.uuid, {
          minSeconds: secondTaken - 0.1,
          maxSeconds: (orphanStopped - second.clicked) / 1000 + 2,
        });
        await waitUntil('the orphan removed locally', () => !existsSync(join(store, second.uuid)), 30_000);

        // 4. In French: the bar on another page and the close dialog; "Quitter" stops the
        //    recording, the window goes and the audio is delivered.
        const token = await keyring.lookup('app.mynuvra.desktop.session.v1', 'https://localhost:8443');
        assert.equal(await patchAccount(service, token, { language: 'fr' }), 200);
        await openSessionPage();
        await waitUntil('the French page', () => app.script(`return document.body.innerText.includes('Tableau de bord');`), 20_000);
        const third = await startCapture();
        await app.click('a[href="/dashboard"]');
        const french = await waitUntil('the French status bar', () => bar(app), 15_000);
        assert.match(french, /Capture en cours/);
        const thirdTaken = await captured(app, 12);
        writeFileSync(join(ARTIFACTS, 'real-app-legacy-status-bar-fr.png'), await app.screenshot());
        requestClose(appWindows(home)[0]);
        const again = await waitUntil('the close dialog', () => windowNamed(home, 'Capture en cours'), 10_000);
        spawnSync('import', ['-window', 'root', join(ARTIFACTS, 'real-app-legacy-close-dialog-fr.png')]);
        const quit = Date.now();
        keys(again, 'Return');
        await waitUntil('the window gone', () => !windowNamed(home, 'Capture en cours') && appWindows(home).length === 0, 10_000);
        const gone = Date.now();
        // The page's own 4 s cap on the shutdown is checked on a fake clock in the close guard's
        // unit tests; a loaded machine adds its own delay to any wall-clock bound, so here the
        // window must go (the wait above) with the audio delivered, and the time is a figure.
        console.log(`# the window went ${gone - quit} ms after "Quitter"`);
        await waitUntil('the app ended', () => !appRunning(home), 20_000);
        await closedAt(service, third.uuid, 10_000);
        await assertDelivered(service, third.uuid, { minSeconds: thirdTaken - 0.1, maxSeconds: (gone - third.clicked) / 1000 + 2 });
      } finally {
        await pulse.stop();
        await logind.stop();
      }
    });
  });
