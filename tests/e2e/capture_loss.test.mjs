// A session that lost audio says so everywhere and for good, in the real app: the disk
// writer's fsync is held (strace on that one thread) longer than the recording's hand-over can
// hold, so the microphone's audio is dropped for a while. During the loss the live card shows
// it and tells a screen reader once; after the stop the capture's row shows the loss and never
// a plain "Capture ready"; a second capture on the same page leaves the first one's loss on its
// row; after a reload and after a restart the service's answer says the capture is partial.
// In English, then in French. The hand-over is shortened to a few seconds (a test-build
// setting) so the stall that outlasts it stays short.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { axeViolations, blocking, describeViolation, settle } from './lib/axe.mjs';
import { inJourneyWorld, recordingDir, segmentsRecorded, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { allowedSkip, PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { control, patchAccount, segmentsWritten } from './lib/service.mjs';
import { visit } from './lib/workspace_pages.mjs';
import { canTrace, lossEnv, stallWriter, writerThread } from './lib/writer_stall.mjs';

const ARTIFACTS = process.env.NUVRA_E2E_ARTIFACTS || resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const HAND_OVER_SECONDS = 4;
// The writer's first fsync after the trap is set is held this long: the hand-over fills after
// HAND_OVER_SECONDS, then the rest is lost.
const STALL_SECONDS = 12;

const TEXTS = {
  en: {
    lost: /([0-9]+(?:\.[0-9])?) s of audio lost/,
    announced: 'Audio is being lost: this computer is not keeping up with the capture. Part of this capture will be missing.',
    partial: 'Partial capture ready',
    ready: 'Capture ready',
    preparing: 'Preparing capture',
  },
  fr: {
    lost: /([0-9]+(?:,[0-9])?) s d’audio perdues/,
    announced: 'De l’audio est perdu : cet ordinateur ne suit plus la capture. Une partie de cette capture manquera.',
    partial: 'Capture partielle prête',
    ready: 'Capture prête',
    preparing: 'Préparation de la capture',
  },
};

// "27 s" or "1 min 5 s", in either language.
const lengthSeconds = (text) => {
  const parts = /^(?:([0-9]+) min )?([0-9]+) s$/.exec(text ?? '');
  assert.ok(parts, `a length: "${text}"`);
  return Number(parts[1] ?? 0) * 60 + Number(parts[2]);
};
const seconds = (text, lang) => Number(text.match(TEXTS[lang].lost)[1].replace(',', '.'));

// What the capture panel shows: the live card's loss and its announcement, and each row.
const panel = (app) =>
  app.script(`const text = (el) => el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;
  const live = document.querySelector('[data-testid="capture-live"]');
  return {
    live: !!live,
    liveLost: text(document.querySelector('[data-testid="capture-live-lost"]')),
    announced: text(document.querySelector('[data-testid="capture-live-lost-announcement"]')),
    announcementPoliteStatus: (() => { const a = document.querySelector('[data-testid="capture-live-lost-announcement"]');
      return !!a && a.getAttribute('role') === 'status' && a.getAttribute('aria-live') === 'polite'; })(),
    rows: [...document.querySelectorAll('[data-capture]')].map((row) => ({
      uuid: row.dataset.capture,
      status: row.dataset.captureStatus,
      badge: text(row.querySelector('[data-slot="badge"]')) ?? text(row.querySelector('div > *')),
      lost: text(row.querySelector('[data-testid="capture-lost-audio"]')),
      duration: text(row.querySelector('[data-testid="capture-duration"]')),
    })),
  };`);

const recorder = (app) =>
  app.script(`const r = window.__nuvraTestHooks && window.__nuvraTestHooks.audioV3Recorder;
  return r ? { status: r.status, recordingUuid: r.recordingUuid } : null;`);

async function openSession(app, uuid) {
  await app.script(`location.assign('/sessions-v3/${uuid}'); return true;`);
  await app.waitFor('[data-testid="capture-panel"]', 30_000);
}

async function startCapture(app) {
  await waitUntil('the start button enabled', () =>
    app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`),
  );
  await app.click('[data-testid="capture-start"]');
  return waitUntil(
    'recording',
    async () => {
      const r = await recorder(app);
      return r?.status === 'recording' && r.recordingUuid;
    },
    30_000,
  );
}

async function stopCapture(app) {
  await app.click('[data-testid="capture-stop"]');
  await waitUntil('stopped', async () => (await recorder(app))?.status === 'idle', 30_000);
}

const shot = async (app, name) => writeFileSync(join(ARTIFACTS, name), await app.screenshot());

// The rows once the page shows both captures as the service answered for them.
const settledRows = (app, first, second) =>
  waitUntil(
    'both captures as the service answered',
    async () => {
      const rows = (await panel(app)).rows;
      const done = [first, second].every((id) => rows.find((r) => r.uuid === id)?.status === 'finalized');
      return done && rows;
    },
    30_000,
  );

// The session's rows once the service answered for both captures: the first partial with
// what arrived, the second ready, and no local loss figure left (the page no longer needs it).
function assertSettled(rows, first, second, lang, where) {
  const t = TEXTS[lang];
  const a = rows.find((r) => r.uuid === first);
  const b = rows.find((r) => r.uuid === second);
  assert.deepEqual([a?.status, a?.badge], ['finalized', t.partial], `${where}: ${JSON.stringify(rows)}`);
  assert.deepEqual([b?.status, b?.badge], ['finalized', t.ready], `${where}: ${JSON.stringify(rows)}`);
  assert.ok(a.duration, `${where}: the partial capture's duration is shown`);
}

async function journey(world, app, lang, env) {
  const t = TEXTS[lang];
  const { service } = world;
  const made = await control(service, 'POST', 'clinical/sessions', {
    fields: { patient_uuid: PATIENT, title: `Lost audio ${lang}`, notes: '', report_status: 'none', can_generate_report: false },
  });
  await openSession(app, made.uuid);

  // 1. During the loss.
  const clicked = Date.now();
  const first = await startCapture(app);
  const tid = await waitUntil('the writer thread', () => writerThread(app.pid()), 10_000);
  const stall = stallWriter(tid, STALL_SECONDS);
  let during;
  try {
    await waitUntil('the loss shown on the live card', async () => (await panel(app)).liveLost, 45_000);
    during = await waitUntil(
      'the loss announced and on the row',
      async () => {
        const now = await panel(app);
        const row = now.rows.find((r) => r.uuid === first);
        return now.announced && row?.lost && now;
      },
      30_000,
    );
    assert.match(during.liveLost, t.lost);
    assert.equal(during.announced, t.announced, 'the loss is announced');
    assert.ok(during.announcementPoliteStatus, 'in a polite status region');
    const row = during.rows.find((r) => r.uuid === first);
    assert.match(row?.lost ?? '', t.lost, JSON.stringify(during.rows));
    await shot(app, `capture-loss-during-${lang}.png`);
    // The loss stops growing once the writer takes audio again: the same figure on both sides
    // of a segment the writer finished.
    let last = -1;
    await waitUntil(
      'the loss no longer growing',
      async () => {
        const now = seconds((await panel(app)).liveLost, lang);
        const settled = now === last;
        last = now;
        if (!settled) await segmentsRecorded(world.home, first, segmentsWritten(recordingDir(world.home, first)) + 1);
        return settled;
      },
      90_000,
    );
  } finally {
    await stall.stop();
  }
  const lostLive = seconds((await panel(app)).liveLost, lang);
  const expected = STALL_SECONDS - HAND_OVER_SECONDS;
  assert.ok(lostLive >= expected - 3 && lostLive <= expected + 2, `${lostLive} s lost, about ${expected} s expected`);
  const announcedOnce = (await panel(app)).announced;
  assert.equal(announcedOnce, t.announced, 'the announcement stays the same text: told once');
  // The capture recorded on after the loss: the wait above saw a segment finished after it.

  // 2. After the stop: the loss on the row, no plain "ready" beside it.
  const onDisk = segmentsWritten(recordingDir(world.home, first));
  await stopCapture(app);
  const stopped = Date.now();
  // The service hears of the stop from the delivery worker; the page follows it.
  const stoppedRow = await waitUntil(
    'the stopped capture preparing',
    async () => (await panel(app)).rows.find((r) => r.uuid === first && r.status !== 'recording'),
    30_000,
  );
  assert.match(stoppedRow.lost ?? '', t.lost, JSON.stringify(stoppedRow));
  assert.notEqual(stoppedRow.badge, t.ready);
  if (stoppedRow.status !== 'finalized') {
    assert.equal(stoppedRow.badge, t.preparing);
    // While preparing, the row shows the length the capture ran (the service's closing time is
    // when the stop reached it, later than the stop): at least the audio on disk at the stop,
    // no longer than the time it could have run.
    const shown = lengthSeconds(stoppedRow.duration);
    const span = [onDisk * 10 - 1, (stopped - clicked) / 1000 + 1];
    assert.ok(shown >= span[0] && shown <= span[1], `"${stoppedRow.duration}" for a capture of ${span.join(' to ')} s`);
  }
  await shot(app, `capture-loss-after-stop-${lang}.png`);

  // 3. A second capture on the same page: the first capture keeps its loss.
  const second = await startCapture(app);
  // A segment of audio for the second capture.
  await segmentsRecorded(world.home, second, 1);
  const both = await panel(app);
  const firstRow = both.rows.find((r) => r.uuid === first);
  assert.ok(
    (firstRow?.lost && t.lost.test(firstRow.lost)) || (firstRow?.status === 'finalized' && firstRow.badge === t.partial),
    JSON.stringify(both.rows),
  );
  assert.equal(both.liveLost, null, 'the second capture lost nothing');
  assert.equal(both.rows.find((r) => r.uuid === second)?.lost ?? null, null);
  await shot(app, `capture-loss-second-capture-${lang}.png`);
  await stopCapture(app);
  await waitUntil(
    'both captures finalized',
    async () => {
      const rows = (await panel(app)).rows;
      return rows.filter((r) => r.status === 'finalized').length >= 2 && rows;
    },
    90_000,
  );
  const settledHere = (await panel(app)).rows;
  assert.ok(
    !settledHere.some((r) => r.uuid === first && r.badge === t.ready),
    `no plain ready for the capture that lost audio: ${JSON.stringify(settledHere)}`,
  );
  assertSettled(settledHere, first, second, lang, 'on the same page');
  const atService = await control(service, 'GET', `recordings/${first}`);
  assert.deepEqual(atService.incidents.filter((i) => i.code === 'tauri_capture_data_loss').length, 1, JSON.stringify(atService.incidents));

  const lossLog = app.driverLog;

  // 4. After a reload: the service's answer says partial.
  await app.script(`setTimeout(() => location.reload(), 0); return true;`);
  await app.waitFor('[data-testid="capture-rows"]', 30_000);
  const reloaded = await settledRows(app, first, second);
  assertSettled(reloaded, first, second, lang, 'after a reload');
  await shot(app, `capture-loss-after-reload-${lang}.png`);
  // The partial capture's row, in both themes, has nothing axe-core calls critical or serious
  // (its warning badge's colours among them). Light last: the page started in it.
  for (const theme of ['dark', 'light']) {
    await visit(app, '/settings/appearance');
    await app.click(`[data-theme-choice="${theme}"]`);
    await app.waitFor(`[data-theme-choice="${theme}"][aria-pressed="true"]`);
    await openSession(app, made.uuid);
    await settledRows(app, first, second);
    await settle(app);
    const bad = blocking(await axeViolations(app)).map(describeViolation);
    assert.deepEqual(bad, [], `axe on the session page with a partial capture (${lang}/${theme})`);
    if (theme === 'dark') await shot(app, `capture-loss-rows-dark-${lang}.png`);
  }

  // 5. After a restart.
  await app.stop();
  const again = await world.start({ env, scriptTimeoutMs: 60_000 });
  await again.waitFor('[data-slot="app-header"]', 30_000);
  await openSession(again, made.uuid);
  await again.waitFor('[data-testid="capture-rows"]', 30_000);
  const restarted = await settledRows(again, first, second);
  assertSettled(restarted, first, second, lang, 'after a restart');
  await shot(again, `capture-loss-after-restart-${lang}.png`);
  return { app: again, first, lossLog };
}

const NAME = 'a session that lost audio says so during the loss, after the stop, beside a second capture, after a reload and a restart';
const skip = pulseSkip() || allowedSkip(!canTrace() && 'strace cannot trap the writer here (ptrace refused)', 'strace');

if (!inPrivateNetwork()) {
  test(NAME, { skip }, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { online: true, timeoutMs: 600_000 });
    assert.equal(code, 0, output);
  });
} else
  test(`${NAME} (inside its own network)`, async () => {
    await inJourneyWorld('capture-loss', async (world) => {
      const { dir, service, keyring } = world;
      mkdirSync(ARTIFACTS, { recursive: true });
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work. The client feels calmer now.'));
        // The first capture stays "preparing" while the second one records.
        await control(service, 'PUT', 'clinical/generation', { finalizeMs: 8_000 });
        const env = {
          ...world.env,
          ...pulse.env,
          ...lossEnv(HAND_OVER_SECONDS),
          NUVRA_LOG: 'stderr',
        };
        let app = await world.start({ env, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo);
        const english = await journey(world, app, 'en', env);
        app = english.app;

        const token = await keyring.lookup('app.mynuvra.desktop.session.v1', 'https://localhost:8443');
        assert.equal(await patchAccount(service, token, { language: 'fr' }), 200);
        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil('the French page', () => app.script(`return document.documentElement.lang === 'fr';`).catch(() => false), 30_000);
        const french = await journey(world, app, 'fr', env);
        // The app said once, as each loss began, how long its writer had been held.
        const log = english.lossLog + french.lossLog;
        for (const id of [english.first, french.first]) {
          const lines = log.split('\n').filter((l) => l.includes(`recording ${id} is losing audio`));
          assert.equal(lines.length, 1, `one line for ${id}:\n${lines.join('\n')}`);
          const held = Number(lines[0].match(/has taken no audio for ([0-9.]+) s/)[1]);
          assert.ok(held >= HAND_OVER_SECONDS - 0.5 && held <= STALL_SECONDS, `${held} s`);
        }
      } finally {
        await pulse.stop();
      }
    });
  });
