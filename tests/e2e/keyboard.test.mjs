// The session page by keyboard in the real app: Start and Stop pressed with Enter hand the
// focus to the control that takes their place and say the new state in a polite live region;
// Escape in the title's field gives the focus back to the title.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { control } from './lib/service.mjs';

const PATIENT = '0a7e1e00-0000-4000-8000-000000000001';
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const TAB = '\uE004';
const SHIFT = '\uE008';

// Which control has the focus, by its test id (or its tag), and what the live region says.
const focusState = (app) =>
  app.script(`const a = document.activeElement;
    const live = document.querySelector('[data-testid="capture-announcement"]');
    return { focus: a?.dataset?.testid ?? a?.tagName.toLowerCase() ?? null, label: a?.getAttribute('aria-label') ?? null,
      said: live?.textContent.trim() ?? null, polite: live?.getAttribute('aria-live') ?? null };`);

test(
  'by keyboard: Start and Stop hand the focus on and say the new state; Escape in the title returns to the title',
  { skip: pulseSkip() },
  async () => {
    await inJourneyWorld('keyboard', async (world) => {
      const { service, dir } = world;
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'A few words for the keyboard test.'));
        const made = await control(service, 'POST', 'clinical/sessions', {
          fields: { patient_uuid: PATIENT, title: 'Keyboard session', notes: '', report_status: 'none', can_generate_report: false },
        });
        const app = await world.start({ env: { ...world.env, ...pulse.env }, scriptTimeoutMs: 60_000 });
        await signInWithPassword(app, service.demo);
        await app.script(`location.assign('/sessions-v3/${made.uuid}'); return true;`);
        await app.waitFor('[data-testid="capture-start"]', 20_000);
        await waitUntil('the start button enabled', () =>
          app.script(`const b = document.querySelector('[data-testid="capture-start"]'); return !!b && !b.disabled;`),
        );

        // The title: Enter on it edits, Escape gives the focus back to it.
        await app.script(`document.querySelector('[data-testid="session-title"] h1 button').focus(); return true;`);
        await app.press(ENTER);
        await app.waitFor('[data-testid="session-title-input"]');
        assert.equal((await focusState(app)).focus, 'session-title-input');
        await app.press(ESCAPE);
        await waitUntil(
          'the title has the focus again',
          async () => (await focusState(app)).label === 'Keyboard session – Edit session title',
        );

        // Start by keyboard: reached with Tab from the title, pressed with Enter.
        await app.script(`document.querySelector('[data-testid="capture-start"]').focus(); return true;`);
        await app.press(TAB, [SHIFT]);
        await app.press(TAB);
        assert.equal((await focusState(app)).focus, 'capture-start');
        await app.press(ENTER);
        await waitUntil('recording, the focus on Stop', async () => {
          const state = await focusState(app);
          return state.focus === 'capture-stop' && state.said === 'Capture started.' && state;
        });
        assert.equal((await focusState(app)).polite, 'polite');

        await app.press(ENTER);
        await waitUntil(
          'stopped, the focus on Start',
          async () => {
            const state = await focusState(app);
            return state.focus === 'capture-start' && state.said === 'Capture stopped.' && state;
          },
          60_000,
        );
      } finally {
        await pulse.stop();
      }
    });
  },
);
