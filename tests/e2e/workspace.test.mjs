// The clinical workspace in the real app: the demo account signs in against the local service,
// the dashboard, the patients list and a patient record show the seeded practice, and a new
// session created from the header's dialog opens its page. Every click is the pointer's, at the
// element's centre; on every page every visible link and button is what lies under its centre,
// and a click on a row opens that row's patient, never another one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { auditPointerTargets } from './lib/pointer_targets.mjs';
import { control } from './lib/service.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');

const until = (app, body, timeoutMs = 15_000) => waitUntil(body, () => app.script(body), timeoutMs);

// Every visible control of the page (or of `scope`) is reachable at its centre.
async function assertReachable(app, where, scope) {
  const { checked, covered } = await auditPointerTargets(app, scope);
  assert.ok(checked.length > 0, `${where}: no control found`);
  assert.deepEqual(covered, [], `${where}: controls covered at their centre`);
}

test('signed in with the demo account: every click lands where it points, and the workspace shows the seeded practice', async () => {
  await inJourneyWorld('workspace', async (world) => {
    const { service } = world;
    const app = await world.start();
    await signInWithPassword(app, service.demo, { landing: '[data-page="/(app)/dashboard"]' });
    const practice = await control(service, 'GET', 'clinical/practice');
    mkdirSync(ARTIFACTS, { recursive: true });

    // The dashboard: greeting, the seeded figures and five recent sessions.
    await app.waitFor('[data-testid="dashboard-recent"] [data-session]');
    const dashboard = await app.script(`return {
      greeting: document.querySelector('[data-testid="dashboard-greeting"]').textContent.trim(),
      patients: document.querySelector('[data-figures="history"] dd').textContent.trim(),
      recent: document.querySelectorAll('[data-testid="dashboard-recent"] [data-session]').length,
      title: document.title };`);
    assert.deepEqual(dashboard, {
      greeting: 'Hello Demo',
      patients: String(practice.patients.length),
      recent: 5,
      title: 'Dashboard · Nuvra',
    });
    await assertReachable(app, 'dashboard');
    writeFileSync(join(ARTIFACTS, 'real-app-dashboard-en.png'), await app.screenshot());

    // The patients list: every row's link reachable, and three rows clicked (the name's link,
    // the first-name cell, the date cell) open those three patients.
    await app.click('[data-nav="/patients"]');
    await app.waitFor('[data-page="/(app)/patients"] [data-patient]');
    const rows = await app.script(`return [...document.querySelectorAll('[data-patient]')].map((r) => r.dataset.patient);`);
    assert.equal(rows.length, 12);
    await assertReachable(app, 'patients list');
    writeFileSync(join(ARTIFACTS, 'real-app-patients-en.png'), await app.screenshot());
    for (const [row, target] of [
      [0, 'a'],
      [4, 'td:nth-child(3)'],
      [10, 'td:nth-child(5)'],
    ]) {
      await app.click(`[data-patient="${rows[row]}"] ${target}`);
      await app.waitFor(`[data-page="/(app)/patients/[id]"][data-patient-uuid="${rows[row]}"]`);
      await app.script(`history.back(); return true;`);
      await app.waitFor(`[data-page="/(app)/patients"] [data-patient="${rows[11]}"]`);
    }
    await app.type('#patient-search', 'Durand');
    await until(app, `return location.search === '?search=Durand' && document.querySelectorAll('[data-patient]').length === 1;`);

    // Camille's record: identity, summary, past sessions and the selected report.
    await app.click('[data-patient] td:nth-child(4)');
    await app.waitFor('[data-page="/(app)/patients/[id]"] [data-testid="report-panel"] [data-report-section]', 20_000);
    const record = await app.script(`return {
      name: document.querySelector('h1').textContent.trim(),
      cards: document.querySelectorAll('[data-strip-session]').length,
      email: document.querySelector('[data-testid="record-identity"] a[href^="mailto:"]')?.textContent.trim() ?? null };`);
    assert.deepEqual(record, { name: 'Camille Durand', cards: 10, email: 'camille.durand@example.org' });
    await assertReachable(app, 'patient record');
    writeFileSync(join(ARTIFACTS, 'real-app-record-en.png'), await app.screenshot());

    // Back from the record: the list again, with its search and its one row.
    const searchedList = `return location.search === '?search=Durand' && !document.querySelector('[data-page="/(app)/patients/[id]"]')
      && document.querySelector('#patient-search')?.value === 'Durand' && document.querySelectorAll('[data-page="/(app)/patients"] [data-patient]').length === 1;`;
    await app.script(`history.back(); return true;`);
    await until(app, searchedList);
    // Back pressed while the record's page is still being put in place: its view transition's
    // update step is held (a busy machine's late frame) until Back's navigation has reached its
    // own transition. The list stays, at its address. (A view painting without GL compositing,
    // as on a machine without a graphics processor, has no view transitions: there Back
    // follows the record's page at once; the browser suite holds a transition as here.)
    if (!(await app.script(`return typeof document.startViewTransition === 'function';`))) {
      await app.click('[data-patient] a');
      await until(app, `return /^\\/patients\\/[0-9a-f-]{36}$/.test(location.pathname);`);
      await app.script(`history.back(); return true;`);
      await until(app, searchedList);
    } else {
      await app.script(`
      const start = document.startViewTransition.bind(document);
      let release;
      const held = { released: new Promise((r) => (release = r)), ran: false };
      window.__held = held;
      window.__transitions = 0;
      document.startViewTransition = (update) => {
        const mine = ++window.__transitions === 1;
        return start(async () => {
          if (!mine) return update();
          await held.released;
          try { await update(); } finally { held.ran = true; }
        });
      };
      held.release = release;
      return true;`);
      await app.click('[data-patient] a');
      await until(app, `return /^\\/patients\\/[0-9a-f-]{36}$/.test(location.pathname);`);
      await app.script(`history.back(); return true;`);
      await until(app, `return location.search === '?search=Durand' && window.__transitions === 2;`);
      await app.script(`window.__held.release(); return true;`);
      await until(app, `return window.__held.ran;`);
      assert.equal(await app.script(searchedList), true, 'the list, at its address, after Back while the record was being put in place');
    }

    // The sessions list, then a new session from the header's dialog for a patient picked by
    // a click on the row's date of birth, away from its button.
    await app.click('[data-nav="/sessions"]');
    await app.waitFor('[data-page="/(app)/sessions"] [data-session]');
    await assertReachable(app, 'sessions list');
    await app.click('[data-testid="new-session"]');
    await app.waitFor('[data-testid="new-session-dialog"] [data-finder-patient]');
    await until(
      app,
      `return document.querySelectorAll('[data-finder-patient]').length === 6 && !document.querySelector('[data-testid="new-session-dialog"]').getAnimations({ subtree: true }).length;`,
    );
    await assertReachable(app, 'new-session dialog', '[data-testid="new-session-dialog"]');
    const picked = await app.script(`return document.querySelectorAll('[data-finder-patient]')[1].dataset.finderPatient;`);
    await app.click(`[data-finder-patient="${picked}"] td:nth-child(3)`);
    const opened = await until(app, `return /^\\/sessions-v3\\/[0-9a-f-]{36}$/.test(location.pathname) && location.pathname;`, 20_000);
    await app.waitFor('[data-page="/(app)/sessions-v3/[uuid]"]');
    const after = await control(service, 'GET', 'clinical/practice');
    assert.equal(after.sessions.find((s) => `/sessions-v3/${s.uuid}` === opened)?.patient_uuid, picked);
  });
});
