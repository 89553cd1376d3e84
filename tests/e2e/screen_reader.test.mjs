// What a screen reader hears of a recording, in the real app: a listener on the desktop's
// accessibility bus (AT-SPI, what a screen reader listens to) beside the app, while a session
// records from its page. The web view does not carry the page's live regions there, so each
// state change the page says must reach the bus as an announcement of the same text: the
// start, a loss of audio (the disk writer held longer than the recording's hand-over, a
// test-build setting shortens it) and the stop, in English and in French. The clock ticking
// meanwhile says nothing. Prints which events carried each text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AtspiListener, atspiMissing } from './lib/atspi.mjs';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { allowedSkip, PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { waitForPanelReady } from './lib/save_panel.mjs';
import { control, patchAccount } from './lib/service.mjs';
import { canTrace, lossEnv, stallWriter, writerThread } from './lib/writer_stall.mjs';

const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const HAND_OVER_SECONDS = 4;
const STALL_SECONDS = 8;
const ANNOUNCEMENT = 'object:announcement';
// What screen readers without announcements speak (Orca 43, Debian 12's): a notification showing.
const NOTIFICATION_SHOWN = 'object:state-changed:showing';
const APP_ID = 'app.mynuvra.desktop';

const TEXTS = {
  en: {
    started: 'Capture started.',
    lost: 'Audio is being lost: this computer is not keeping up with the capture. Part of this capture will be missing.',
    stopped: 'Capture stopped.',
  },
  fr: {
    started: 'Capture démarrée.',
    lost: 'De l’audio est perdu : cet ordinateur ne suit plus la capture. Une partie de cette capture manquera.',
    stopped: 'Capture arrêtée.',
  },
};

const recorder = (app) =>
  app.script(`const r = window.__nuvraTestHooks && window.__nuvraTestHooks.audioV3Recorder;
  return r ? { status: r.status, recordingUuid: r.recordingUuid } : null;`);

// Waits until the text arrived both ways after event `from`; resolves with every event carrying it.
async function heard(listener, text, from, timeoutMs = 30_000) {
  await listener.waitFor(ANNOUNCEMENT, text, from, timeoutMs);
  const events = await listener.waitFor(NOTIFICATION_SHOWN, text, from, timeoutMs);
  assert.ok(
    events.some((e) => e.type === NOTIFICATION_SHOWN && e.role === 'notification' && e.shows === true),
    `a notification said "${text}": ${JSON.stringify(events)}`,
  );
  return events;
}

// "event type on role "name"" for each event that carried the text, once each.
const described = (events) => [...new Set(events.map((e) => `${e.type} on ${e.role} "${e.name ?? ''}"`))];

async function journey(world, app, listener, lang) {
  const t = TEXTS[lang];
  const said = {};
  const made = await control(world.service, 'POST', 'clinical/sessions', {
    fields: { patient_uuid: PATIENT, title: `Heard ${lang}`, notes: '', report_status: 'none', can_generate_report: false },
  });
  await app.script(`location.assign('/sessions-v3/${made.uuid}'); return true;`);
  await app.waitFor('[data-testid="capture-panel"]', 30_000);
  await waitUntil('the start button enabled', () =>
    app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`),
  );

  // The start.
  const beforeStart = listener.events.length;
  await app.click('[data-testid="capture-start"]');
  await waitUntil('recording', async () => (await recorder(app))?.status === 'recording', 30_000);
  said.started = await heard(listener, t.started, beforeStart);

  // Audio lost while it records.
  const beforeLoss = listener.events.length;
  const tid = await waitUntil('the writer thread', () => writerThread(app.pid()), 10_000);
  const stall = stallWriter(tid, STALL_SECONDS);
  try {
    said.lost = await heard(listener, t.lost, beforeLoss, 60_000);
  } finally {
    await stall.stop();
  }

  // The stop.
  const beforeStop = listener.events.length;
  await app.click('[data-testid="capture-stop"]');
  await waitUntil('stopped', async () => (await recorder(app))?.status === 'idle', 30_000);
  said.stopped = await heard(listener, t.stopped, beforeStop);

  // Each said once, and nothing else announced while it recorded (the clock least of all).
  const during = listener.events.slice(beforeStart);
  const announced = during.filter((e) => e.type === ANNOUNCEMENT).map((e) => e.data);
  assert.deepEqual(announced, [t.started, t.lost, t.stopped], `the announcements in ${lang}`);
  const notified = during.filter((e) => e.type === NOTIFICATION_SHOWN && e.role === 'notification').map((e) => e.name);
  assert.deepEqual(notified, [t.started, t.lost, t.stopped], `the notifications in ${lang}`);
  const clockish = during.filter((e) => /\b[0-9]+ (min|s)\b/.test(e.data ?? ''));
  assert.deepEqual(clockish, [], 'no event carries the ticking clock');
  for (const [state, events] of Object.entries(said))
    console.log(`# heard ${lang} ${state} "${t[state]}": ${described(events).join('; ')}`);
}

const NAME = 'a screen reader hears a capture start, lose audio and stop on the accessibility bus, in English and French';
const skip =
  pulseSkip() ||
  allowedSkip(atspiMissing(), 'atspi') ||
  allowedSkip(!canTrace() && 'strace cannot trap the writer here (ptrace refused)', 'strace');

if (!inPrivateNetwork()) {
  test(NAME, { skip }, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true, timeoutMs: 300_000 });
    assert.equal(code, 0, output);
    for (const line of output.split('\n')) if (line.includes('# heard ')) console.log(line.trim());
  });
} else
  test(`${NAME} (inside its own network)`, async () => {
    await inJourneyWorld('screen-reader', async (world) => {
      const { dir, service, keyring } = world;
      const pulse = await PrivatePulse.start();
      let listener;
      try {
        // Before the app: the app's toolkit joins the accessibility bus as it starts.
        listener = await AtspiListener.start({ DBUS_SESSION_BUS_ADDRESS: world.env.DBUS_SESSION_BUS_ADDRESS });
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work.'));
        const env = { ...world.env, ...pulse.env, ...lossEnv(HAND_OVER_SECONDS) };
        const app = await world.start({ env, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo);
        // The save panel's process, started ahead, is on the bus too, named for what it is.
        await waitForPanelReady(app.home);
        const apps = await waitUntil('the save panel on the bus', async () => {
          const names = await listener.applications();
          return names.includes(`${APP_ID}.save-panel`) && names;
        });
        assert.equal(apps.filter((name) => name === APP_ID).length, 1, `one application named ${APP_ID}: ${JSON.stringify(apps)}`);
        console.log(`# heard the applications on the bus: ${JSON.stringify(apps)}`);
        await journey(world, app, listener, 'en');

        const token = await keyring.lookup('app.mynuvra.desktop.session.v1', 'https://localhost:8443');
        assert.equal(await patchAccount(service, token, { language: 'fr' }), 200);
        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil('the French page', () => app.script(`return document.documentElement.lang === 'fr';`).catch(() => false), 30_000);
        await journey(world, app, listener, 'fr');
      } catch (error) {
        if (listener) error.message += `\nthe listener's errors:\n${listener.stderr.slice(-2000)}`;
        throw error;
      } finally {
        await listener?.stop();
        await pulse.stop();
      }
    });
  });
