// A session recorded from its page in the real app: the capture panel records through the
// native path from the private PulseAudio microphone, a reload in the middle stops and
// delivers it with the page-reloaded notice, the capture row shows it delivered, and the
// report is generated from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { settle } from './lib/axe.mjs';
import { firstRecordingOnDisk, inJourneyWorld, segmentsRecorded, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { control } from './lib/service.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const present = (app, css) => app.script(`return document.querySelector(${JSON.stringify(css)}) !== null;`);

test(
  'the session page in the real app: record through the native path, reload in the middle, delivered, then the report',
  { skip: pulseSkip() },
  async () => {
    await inJourneyWorld('session-page', async (world) => {
      const { service, dir, home } = world;
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work. The client feels calmer now.'));
        await control(service, 'PUT', 'clinical/generation', { finalizeMs: 1_000, processingPolls: 2 });
        const made = await control(service, 'POST', 'clinical/sessions', {
          fields: { patient_uuid: PATIENT, title: 'Recorded session', notes: '', report_status: 'none', can_generate_report: false },
        });
        const app = await world.start({ env: { ...world.env, ...pulse.env }, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo);
        await app.script(`location.assign('/sessions-v3/${made.uuid}'); return true;`);
        await app.waitFor('[data-testid="capture-start"]', 20_000);
        await app.clickWhenEnabled('[data-testid="capture-start"]');
        await waitUntil(
          'recording',
          () => present(app, '[data-testid="capture-live"] [data-capture-status="recording"], [data-capture-status="recording"]'),
          20_000,
        );
        // A full segment on disk before the reload, so there is audio to deliver.
        const recorded = await segmentsRecorded(home, await firstRecordingOnDisk(home), 1);
        mkdirSync(ARTIFACTS, { recursive: true });
        writeFileSync(join(ARTIFACTS, 'real-app-session-recording-en.png'), await app.screenshot());

        await app.script(`setTimeout(() => location.reload(), 0); return true;`);
        await waitUntil(
          'the page-reloaded notice',
          async () =>
            /was reloaded during a recording/.test(
              await app
                .script(`return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent).join(' | ');`)
                .catch(() => ''),
            ),
          30_000,
        );
        await waitUntil('the delivered capture', () => present(app, '[data-capture-status="finalized"]').catch(() => false), 60_000);
        const seconds = Number(
          (
            await app.script(
              `return document.querySelector('[data-capture-status="finalized"] [data-testid="capture-duration"]').textContent;`,
            )
          ).replace(/\D/g, ''),
        );
        assert.ok(seconds >= recorded * 10, `${seconds} s delivered, ${recorded} segments on disk at the reload`);

        await app.clickWhenEnabled('[data-testid="report-generate"]');
        await waitUntil('the report', () => present(app, '[data-report-section="concise_summary"] .ProseMirror'), 40_000);
        await settle(app);
        writeFileSync(join(ARTIFACTS, 'real-app-session-report-en.png'), await app.screenshot());
      } finally {
        await pulse.stop();
      }
    });
  },
);
