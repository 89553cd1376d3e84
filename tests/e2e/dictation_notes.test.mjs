// Dictation in the real app: the private PulseAudio microphone plays speech, the notes editor
// of a session dictates through the native capture and the local service's dictation socket,
// and the service's text lands in the notes. Closing the window while dictating asks once;
// "cancel" keeps the window and the dictation. Then the microphone check records a clip
// through the native clip recorder and plays it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clockSeconds, inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { PrivatePulse, pulseSkip, speechRaw } from './lib/pulse.mjs';
import { keys, visibleWindows } from './lib/save_panel.mjs';
import { control } from './lib/service.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = resolve(here, 'artifacts');
const FORMATTED = 'This week we discussed coping strategies. The patient reports better sleep.';

const windowsNamed = (home, name) =>
  processesWith(`NUVRA_E2E_HOME=${home}`)
    .flatMap((pid) => visibleWindows(pid))
    .filter((id) => spawnSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).stdout.trim() === name);

const panelStatus = (app) => app.script(`return document.querySelector('[data-testid="dictation-panel"]')?.dataset.status ?? null;`);
const dictationClock = async (app) =>
  clockSeconds(await app.script(`return document.querySelector('[data-testid="dictation-clock"]')?.textContent ?? null;`));
const clipClock = async (app) =>
  clockSeconds(await app.script(`return document.querySelector('[data-testid="clip-clock"]')?.textContent ?? null;`));
const notes = (app) => app.script(`return document.querySelector('[data-testid="session-notes"] .ProseMirror')?.textContent ?? null;`);

test(
  'dictation in the real app: the microphone’s speech goes to the service and its text into the notes; closing asks once',
  { skip: pulseSkip() },
  async () => {
    await inJourneyWorld('dictation', async (world) => {
      const { service, home, dir } = world;
      const pulse = await PrivatePulse.start();
      try {
        pulse.play(speechRaw(dir, 'This week we discussed coping strategies. The patient reports better sleep.'));
        await control(service, 'PUT', 'dictation', { formatted: FORMATTED });
        const app = await world.start({ env: { ...world.env, ...pulse.env } });
        await signInWithPassword(app, service.demo);
        const { sessions } = await control(service, 'GET', 'clinical/practice');
        await app.script(`location.assign('/sessions-v3/${sessions[0].uuid}'); return true;`);
        await app.waitFor('[data-testid="session-notes"] .ProseMirror', 20_000);
        await app.script(`document.querySelector('[data-testid="session-notes"] .ProseMirror').focus(); return true;`);
        // The session already has notes: the dictated text joins them, nothing is replaced.
        const before = await notes(app);
        assert.ok(before, 'the session opens with its notes');

        await app.click('[data-testid="dictation-main"]');
        await waitUntil('dictating', async () => (await panelStatus(app)) === 'recording');
        // A few seconds of speech for the service to write down, by the dictation's own clock.
        await waitUntil('three seconds dictated', async () => (await dictationClock(app)) >= 3, 30_000);
        mkdirSync(ARTIFACTS, { recursive: true });
        writeFileSync(join(ARTIFACTS, 'real-app-dictation-en.png'), await app.screenshot());

        // The window's close button while dictating: one question, and "cancel" keeps dictating.
        const [main] = processesWith(`NUVRA_E2E_HOME=${home}`).flatMap((pid) => visibleWindows(pid));
        const closed = spawnSync('python3', [join(here, 'lib/close_window.py'), main], { encoding: 'utf8', timeout: 10_000 });
        assert.equal(closed.status, 0, closed.stderr);
        const [dialog] = await waitUntil(
          'the question',
          () => {
            const found = windowsNamed(home, 'Leave dictation?');
            return found.length ? found : null;
          },
          10_000,
        );
        // A second question would come while the app runs on with the first one up: the
        // dictation's clock ticking on is that.
        const asked = await dictationClock(app);
        await waitUntil('the dictation going on under the question', async () => (await dictationClock(app)) > asked, 30_000);
        assert.equal(windowsNamed(home, 'Leave dictation?').length, 1, 'asked once');
        keys(dialog, 'Escape');
        await waitUntil('the question answered', () => windowsNamed(home, 'Leave dictation?').length === 0, 10_000);
        assert.equal(await panelStatus(app), 'recording');

        await app.click('[data-testid="dictation-main"]');
        const joined = `${before} ${FORMATTED}`;
        await waitUntil('the text in the notes', async () => (await notes(app)) === joined, 30_000).catch(async (error) => {
          error.message += `\nthe notes: ${JSON.stringify(await notes(app))}\nthe panel: ${await panelStatus(app)}`;
          throw error;
        });
        const { dictations } = await control(service, 'GET', 'dictation');
        assert.equal(dictations.length, 1);
        assert.equal(dictations[0].status, 'completed');
        assert.equal(dictations[0].platform, 'tauri');
        assert.ok(dictations[0].audio_bytes > 32_000 * 2, `${dictations[0].audio_bytes} bytes of 16 kHz audio`);
        const { violations } = await control(service, 'GET', 'violations');
        assert.deepEqual(violations, []);

        // The microphone check: a clip from the native clip recorder, then played back.
        await app.script(`location.assign('/microphone-check'); return true;`);
        await app.waitFor('[data-testid="clip-area"]', 20_000);
        await app.clickButtonNamed('Start the test');
        await waitUntil(
          'recording a clip',
          async () => (await app.script(`return document.querySelector('[data-testid="clip-area"]').dataset.status;`)) === 'recording',
        );
        await waitUntil('three seconds of clip', async () => (await clipClock(app)) >= 3, 30_000);
        const stopping = Date.now();
        await app.clickButtonNamed('Stop the test');
        await waitUntil('the clip ready', () => app.script(`return document.body.innerText.includes('Your clip is ready');`), 15_000);
        const ready = Date.now();
        // The clip plays from its object URL: its length is what was recorded.
        const clip = await waitUntil(
          'the clip loaded',
          () =>
            app.script(`const audio = document.querySelector('audio');
        return audio && audio.readyState >= 1 && Number.isFinite(audio.duration) ? { src: audio.src.slice(0, 5), duration: audio.duration } : null;`),
          15_000,
        );
        assert.equal(clip.src, 'blob:');
        // At least what the clock showed; no longer than it ran on until the clip was ready.
        const longest = 4 + (ready - stopping) / 1000 + 0.5;
        assert.ok(clip.duration > 2.5 && clip.duration < longest, `a clip of ${clip.duration} s (at most ${longest} s)`);
        writeFileSync(join(ARTIFACTS, 'real-app-microphone-check-en.png'), await app.screenshot());
      } finally {
        await pulse.stop();
      }
    });
  },
);
