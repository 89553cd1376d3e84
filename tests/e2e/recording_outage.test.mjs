// A session recorded in the real app through an outage of the service: every request to its API
// and its storage breaks (the connection is reset) for longer than the service waits for a
// heartbeat, so it marks the recording "interrupted" (its heartbeat timeout is shortened to a
// few seconds here, the outage to two segments of audio, in place of minutes). The capture goes on to
// the user's Stop and every second of it reaches the service once. Meanwhile the capture panel
// and the recording bar say the recording goes on and is kept on this computer, and not once
// the service answers again; a sidebar click lands on an error page that keeps the bar with
// Stop and Cancel, and its "Reload the page" loads the data again without ending the capture.
// In English, then in French.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assertDeliveredOnce,
  inJourneyWorld,
  recordingDir,
  segmentsRecorded,
  signInWithPassword,
  waitUntil,
  withRecorderHooks,
} from './lib/journey.mjs';
import { PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { control, patchAccount, segmentsWritten } from './lib/service.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = resolve(here, 'artifacts');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const HEARTBEAT_TIMEOUT_MS = 4_000;

const recorder = (app) =>
  app.script(`const r = window.__nuvraTestHooks && window.__nuvraTestHooks.audioV3Recorder;
  return r ? { status: r.status, errorName: r.errorName, recordingUuid: r.recordingUuid } : null;`);
const textOf = (app, css) =>
  app.script(`const e = document.querySelector(${JSON.stringify(css)}); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;`);
const panelNotice = (app) => textOf(app, '[data-testid="capture-service-unreachable"]');
const barNotice = (app) => textOf(app, '[data-testid="capture-status-bar-v3-offline"]');
const errorPage = (app) =>
  app.script(
    `const e = document.querySelector('[data-error-page]'); return e ? { level: e.dataset.errorPage, status: e.dataset.status } : null;`,
  );

// Every request to the service's API and its presigned storage has its connection reset.
const outage = (service) =>
  control(service, 'POST', 'faults', {
    rules: ['/api/', '/_storage/'].map((pathPrefix) => ({ match: { pathPrefix }, action: { reset: true } })),
  });

// Delivered whole and once, and never given up by the app.
function assertKeptWhole(r, range) {
  const total = assertDeliveredOnce(r, range);
  assert.deepEqual(
    r.incidents.filter((i) => i.code === 'tauri_server_invalidated_recording'),
    [],
    'the recording was never given up',
  );
  return total;
}

const TEXTS = {
  en: { panel: /recording goes on and is kept on this computer/, bar: /kept on this computer/, recording: /Capture in progress/ },
  fr: {
    panel: /enregistrement continue et est conservé sur cet ordinateur/,
    bar: /conservé sur cet ordinateur/,
    recording: /Capture en cours/,
  },
};

// One recording with an outage in its middle, from the session's page.
async function recordThroughAnOutage(app, service, home, lang) {
  const texts = TEXTS[lang];
  const session = await control(service, 'POST', 'clinical/sessions', {
    fields: { patient_uuid: PATIENT, title: `Outage ${lang}`, notes: '', report_status: 'none', can_generate_report: false },
  });
  await app.click('[data-nav="/dashboard"]');
  await app.waitFor('[data-page="/(app)/dashboard"]');
  const called = Date.now();
  assert.equal(await app.script(`return await window.__nuvraTestHooks.audioV3Recorder.start(${JSON.stringify(session.uuid)});`), true);
  const id = (await recorder(app)).recordingUuid;
  const onDisk = () => segmentsWritten(recordingDir(home, id));
  await app.click(`[data-testid="capture-status-bar-v3"] a[href="/sessions-v3/${session.uuid}"]`);
  await app.waitFor('[data-testid="capture-live"]');
  await waitUntil('segment 0 confirmed before the outage', async () =>
    (await control(service, 'GET', `recordings/${id}`)).confirmed_segment_indexes.includes(0),
  );
  assert.equal(await panelNotice(app), '', 'nothing said while the service answers');

  // The outage: the page says so where the capture shows, once it is more than one request.
  await outage(service);
  const down = Date.now();
  const atDown = onDisk();
  const said = await waitUntil('the outage notice on the capture panel', async () => (await panelNotice(app)) || null, 30_000);
  assert.match(said, texts.panel);
  assert.ok(
    (await app.script(`return document.querySelector('[data-testid="capture-service-unreachable"]').getAttribute('aria-live');`)) ===
      'polite',
  );
  writeFileSync(join(ARTIFACTS, `real-app-outage-panel-${lang}.png`), await app.screenshot());
  await waitUntil(
    'the service marks the recording interrupted',
    async () => (await control(service, 'GET', `recordings/${id}`)).status === 'interrupted',
    30_000,
  );

  // A sidebar click while the service is down: an error page, with the bar, its Stop and Cancel.
  await app.click('[data-nav="/patients"]');
  const failed = await waitUntil('the error page', () => errorPage(app), 30_000);
  await app.waitFor('[data-testid="capture-status-bar-v3"][data-status="recording"]');
  await app.waitFor('[data-testid="capture-status-bar-v3-stop"]:not([disabled])');
  await app.waitFor('[data-testid="capture-status-bar-v3-cancel"]:not([disabled])');
  assert.match(await textOf(app, '[data-testid="capture-status-bar-v3"]'), texts.recording);
  assert.match(await waitUntil('the bar says the recording is kept', () => barNotice(app)), texts.bar);
  writeFileSync(join(ARTIFACTS, `real-app-outage-error-page-${lang}.png`), await app.screenshot());
  // "Reload the page" while the service is still down: the same error page, the capture running.
  const documentMark = await app.script(`window.__outageMark = '${lang}'; return window.__outageMark;`);
  await app.click(`[data-error-page="${failed.level}"] [data-testid="error-reload"]`);
  await waitUntil('the error page again', () => errorPage(app), 30_000);
  assert.equal((await recorder(app)).status, 'recording');
  // The service back: "Reload the page" loads the patients, the capture still running in the same document.
  // The outage lasts until two segments were recorded in it, kept on this computer.
  await segmentsRecorded(home, id, atDown + 2);
  await control(service, 'DELETE', 'faults');
  const up = Date.now();
  const atUp = onDisk();
  await app.click('[data-error-page] [data-testid="error-reload"]');
  await app.waitFor('[data-page="/(app)/patients"]', { timeoutMs: 30_000 });
  assert.equal(await app.script(`return window.__outageMark ?? null;`), documentMark, 'the document was not reloaded');
  assert.equal((await recorder(app)).status, 'recording');
  await waitUntil('the bar no longer says the service is out of reach', async () => (await barNotice(app)) === null, 40_000);
  await waitUntil(
    'the service has the recording back',
    async () => (await control(service, 'GET', `recordings/${id}`)).status === 'recording',
    40_000,
  );

  // The user's Stop, from the bar, once a segment recorded after the outage was delivered.
  await waitUntil(
    'a segment recorded after the outage confirmed',
    async () => (await control(service, 'GET', `recordings/${id}`)).confirmed_segment_indexes.includes(atUp),
    60_000,
  );
  const recorded = onDisk();
  await app.click('[data-testid="capture-status-bar-v3-stop"]');
  await waitUntil('the capture stopped', async () => (await recorder(app)).status === 'idle', 30_000);
  const stopped = Date.now();
  await waitUntil(
    'the recording completed',
    async () => (await control(service, 'GET', `recordings/${id}`)).status === 'completed',
    60_000,
  );
  const total = assertKeptWhole(await control(service, 'GET', `recordings/${id}`), {
    min: recorded * 10,
    // Never more audio than the time the capture could have run.
    max: (stopped - called) / 1000 + 1.5,
  });
  console.log(
    `${lang}: ${total.toFixed(1)} s held by the service of a ${((stopped - called) / 1000).toFixed(1)} s capture, through a ${(
      (up - down) /
      1000
    ).toFixed(1)} s outage (heartbeat timeout ${HEARTBEAT_TIMEOUT_MS / 1000} s)`,
  );
}

const NAME = 'the real app records a session whole through an outage of the service, says so, and no error page ends it';

if (!inPrivateNetwork()) {
  test(NAME, { skip: pulseSkip() }, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true });
    for (const line of output.split('\n')) if (/held by the service/.test(line)) console.log(line.trim());
    assert.equal(code, 0, output);
  });
} else
  test(`${NAME} (inside its own network)`, async () => {
    await inJourneyWorld('recording-outage', async (world) => {
      const { dir, service, keyring } = world;
      mkdirSync(ARTIFACTS, { recursive: true });
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work. The client feels calmer now.'));
        const env = withRecorderHooks(world, pulse);
        await control(service, 'PUT', 'config', { heartbeatTimeoutMs: HEARTBEAT_TIMEOUT_MS });
        const app = await world.start({ env, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo, { landing: '[data-page="/(app)/dashboard"]' });
        await waitUntil('the recorder', () => recorder(app));
        await recordThroughAnOutage(app, service, world.home, 'en');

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
        await recordThroughAnOutage(app, service, world.home, 'fr');
      } finally {
        await pulse.stop();
      }
    });
  });
