// A recording where the machine cannot be held awake: no login manager on the system bus, or
// one that refuses the idle inhibitor. The recording starts and runs all the same, the log
// says why the machine may sleep, and the live capture says so once.
// NUVRA_E2E_IDLE_SLEEP_SHOTS=<folder> keeps a picture of the notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { PrivateLogind } from './lib/logind.mjs';
import { allowedSkip, PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { control } from './lib/service.mjs';

const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const SHOTS = process.env.NUVRA_E2E_IDLE_SLEEP_SHOTS;

const CASES = [
  { logind: 'absent', lang: 'en', notice: /This computer may go to sleep during the recording/, why: /could not be reached/ },
  { logind: 'refuses', lang: 'fr', notice: /Cet ordinateur peut se mettre en veille pendant l’enregistrement/, why: /refused/ },
];

const LIVE = `
  const live = document.querySelector('[data-testid="capture-live"]');
  return {
    recording: !!document.querySelector('[data-testid="capture-stop"]:not([disabled])'),
    notices: live ? [...live.querySelectorAll('[data-testid="capture-may-sleep"]')].map((n) => n.textContent.trim()) : [],
  };`;

for (const c of CASES)
  test(
    `no idle-sleep inhibitor (logind ${c.logind}): the recording runs and the capture says the computer may sleep (${c.lang})`,
    {
      skip: pulseSkip() || allowedSkip(!PrivateLogind.installed() && 'dbus-daemon, gdbus or python3-dbusmock is not installed', 'dbusmock'),
    },
    async () => {
      await inJourneyWorld(`idle-sleep-${c.logind}`, async (world) => {
        const { service, dir } = world;
        const pulse = await PrivatePulse.start();
        const logind = await PrivateLogind.start({ logind: c.logind });
        try {
          pulse.play(speechRaw(dir, 'We talked about the week, about sleep and about work.'));
          const made = await control(service, 'POST', 'clinical/sessions', {
            fields: { patient_uuid: PATIENT, title: 'Recorded session', notes: '', report_status: 'none', can_generate_report: false },
          });
          const app = await world.start({
            env: { ...world.env, ...pulse.env, ...logind.env, NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'warn' },
            scriptTimeoutMs: 60_000,
          });
          await signInWithPassword(app, service.demo);
          if (c.lang !== 'en') {
            await app.script(`location.assign('/settings/appearance'); return true;`);
            const choice = `[data-language-choice="${c.lang}"]`;
            await app.waitFor(choice, 20_000);
            await app.click(choice);
            await app.waitFor(`${choice}[aria-pressed="true"]`);
          }
          await app.script(`location.assign('/sessions-v3/${made.uuid}'); return true;`);
          await app.waitFor('[data-testid="capture-start"]', 20_000);
          await app.clickWhenEnabled('[data-testid="capture-start"]');
          const live = await waitUntil(
            'the recording with its idle-sleep notice',
            async () => {
              const seen = await app.script(LIVE);
              return seen.recording && seen.notices.length > 0 ? seen : null;
            },
            30_000,
          );
          assert.equal(live.notices.length, 1, 'said once');
          assert.match(live.notices[0], c.notice);
          assert.match(
            app.driverLog,
            new RegExp(`may go to sleep during the recording: no idle-sleep inhibitor \\(logind ${c.why.source}`),
          );
          assert.deepEqual(logind.mock ? logind.inhibitors() : null, logind.mock ? [] : null, 'nothing is held');
          if (SHOTS) {
            mkdirSync(SHOTS, { recursive: true });
            writeFileSync(join(SHOTS, `idle-sleep-${c.logind}-${c.lang}.png`), await app.screenshot());
          }
          await app.clickWhenEnabled('[data-testid="capture-stop"]');
          await waitUntil('the notice to go with the recording', async () => {
            const seen = await app.script(LIVE);
            return !seen.recording && seen.notices.length === 0;
          });
        } finally {
          await logind.stop();
          await pulse.stop();
        }
      });
    },
  );
