// Faults met in the real window: a sidebar click right after typing in the session notes
// navigates (the notes saved first), and an error line under a patient field leaves the field
// beside it level with it, and the sign-in page right after a sign-out takes the first click
// and keeps what is typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { control } from './lib/service.mjs';
import { SESSION, visit } from './lib/workspace_pages.mjs';

const TAB = '\uE004';

// A user's click at once, where the element is, whatever may lie over it (app.click waits
// until nothing covers the element's centre).
async function clickAtOnce(app, css) {
  const at = await app.script(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    css,
  );
  await app.pointer([
    { type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y, duration: 0 },
    { type: 'pointerDown', button: 0 },
    { type: 'pointerUp', button: 0 },
  ]);
}

test('a sidebar click right after typing in the notes navigates with the notes saved; a field error moves no other field', async () => {
  await inJourneyWorld('window-faults', async (world) => {
    const { service } = world;
    const app = await world.start();
    await signInWithPassword(app, service.demo);

    // Typed, then the sidebar clicked at once (well inside the notes' 500 ms save delay).
    await visit(app, `/sessions-v3/${SESSION}`);
    await app.waitFor('[data-testid="session-notes"] .ProseMirror', 20_000);
    await app.script(`const editor = document.querySelector('[data-testid="session-notes"] .ProseMirror');
      editor.focus(); const range = document.createRange(); range.selectNodeContents(editor); range.collapse(false);
      const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range); return true;`);
    await app.type('[data-testid="session-notes"] .ProseMirror', ' Typed just before leaving.');
    await clickAtOnce(app, '[data-nav="/patients"]');
    await waitUntil(
      'the patients page',
      () => app.script(`return location.pathname === '/patients' && !!document.querySelector('[data-page="/(app)/patients"]');`),
      6_000,
    );
    const { sessions } = await control(service, 'GET', 'clinical/practice');
    assert.match(sessions.find((s) => s.uuid === SESSION).notes, /Typed just before leaving\.$/, 'the notes were saved before leaving');

    // The new patient form: an invalid date of birth says so under the field, and the field
    // beside it stays level with it.
    await app.click('[data-testid="patients-add"]');
    await app.waitFor('[data-testid="patient-create-dialog"]');
    await app.click('[data-testid="patient-create-dialog"] [data-action="toggle-details"]');
    await app.waitFor('[data-testid="patient-create-dialog"] [data-field="sex"]');
    const level = `const date = document.querySelector('[data-testid="patient-create-dialog"] [data-field="dateOfBirth"]').getBoundingClientRect();
      const sex = document.querySelector('[data-testid="patient-create-dialog"] [data-field="sex"]').getBoundingClientRect();
      return { date: Math.round(date.top), sex: Math.round(sex.top), error: !!document.querySelector('[data-field-error="dateOfBirth"]') };`;
    const before = await app.script(level);
    await app.type('[data-testid="patient-create-dialog"] [data-field="dateOfBirth"]', '99/99/9');
    await app.press(TAB);
    await waitUntil('the date error', async () => (await app.script(level)).error);
    const after = await app.script(level);
    // (The dialog, centred, may move as a whole as it grows: the fields keep their places in it.)
    assert.equal(after.sex - after.date, before.sex - before.date, `the field beside stays level: ${JSON.stringify({ before, after })}`);
    await app.click('[data-testid="patient-create-dialog"] [data-action="cancel"]');

    // Signed out, then in again at once: the first click on the sign-in page takes, and what
    // is typed stays.
    await app.click('[data-testid="user-menu-trigger"]');
    await app.click('[data-testid="user-menu-logout"]');
    await app.waitFor('#login-email', 20_000);
    // As a user would, at once: the pointer pressed where the field is, whatever may cover it.
    await clickAtOnce(app, '#login-email');
    assert.equal(await app.script('return document.activeElement?.id ?? null;'), 'login-email', 'the first click on the page took');
    await app.type('#login-email', service.demo.email);
    await app.type('#login-password', service.demo.password);
    assert.equal(await app.script(`return document.querySelector('#login-email').value;`), service.demo.email);
    await app.click('form button[type="submit"]');
    await app.waitFor('[data-slot="app-header"]', 20_000);
  });
});
