// Faults met in the real window: a sidebar click right after typing in the session notes
// navigates (the notes saved first), and an error line under a patient field leaves the field
// beside it level with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { control } from './lib/service.mjs';
import { SESSION, visit } from './lib/workspace_pages.mjs';

const TAB = '\uE004';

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
    await app.click('[data-nav="/patients"]');
    await waitUntil('the patients page', () => app.script(`return location.pathname === '/patients' && !!document.querySelector('[data-page="/(app)/patients"]');`), 6_000);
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
  });
});
