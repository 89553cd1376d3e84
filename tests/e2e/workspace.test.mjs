// The clinical workspace in the real app: the demo account signs in against the local service,
// the dashboard, the patients list and a patient record show the seeded practice, and a new
// session created from the header's dialog opens its page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { control } from './lib/service.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');

const waitUntil = async (app, body, timeoutMs = 15_000) => {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await app.script(body);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`still false after ${timeoutMs} ms: ${body}`);
    await new Promise((r) => setTimeout(r, 200));
  }
};

// A click that waits out what briefly covers the target (a page transition, a dialog's entry).
async function clickWhenFree(app, css, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await app.click(css);
    } catch (error) {
      if (!/intercepted/.test(String(error?.message)) || Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

// Follows a link the way a click does, inside the page (client-side navigation).
const follow = (href) => `const a = document.createElement('a'); a.href = ${JSON.stringify(href)}; document.body.appendChild(a); a.click(); a.remove(); return true;`;

test('signed in with the demo account: dashboard, patients and a record show the seeded practice, and a new session opens', async () => {
  await inJourneyWorld('workspace', async (world) => {
    const { service } = world;
    const app = await world.start();
    await signInWithPassword(app, service.demo, { landing: '[data-page="/(app)/dashboard"]' });
    const practice = await control(service, 'GET', 'clinical/practice');

    // The dashboard: greeting, the seeded figures and five recent sessions.
    await app.waitFor('[data-testid="dashboard-recent"] [data-session]');
    const dashboard = await app.script(`return {
      greeting: document.querySelector('[data-testid="dashboard-greeting"]').textContent.trim(),
      patients: document.querySelector('[data-figures="history"] dd').textContent.trim(),
      recent: document.querySelectorAll('[data-testid="dashboard-recent"] [data-session]').length,
      title: document.title };`);
    assert.deepEqual(dashboard, { greeting: 'Hello Demo', patients: String(practice.patients.length), recent: 5, title: 'Dashboard · Nuvra' });
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'real-app-dashboard-en.png'), await app.screenshot());

    // The patients list, then a search.
    await clickWhenFree(app, '[data-nav="/patients"]');
    await app.waitFor('[data-page="/(app)/patients"] [data-patient]');
    assert.equal(await app.script(`return document.querySelectorAll('[data-patient]').length;`), 12);
    writeFileSync(join(ARTIFACTS, 'real-app-patients-en.png'), await app.screenshot());
    await app.type('#patient-search', 'Durand');
    await waitUntil(app, `return location.search === '?search=Durand' && document.querySelectorAll('[data-patient]').length === 1;`);

    // Camille's record: identity, summary, past sessions and the selected report.
    await clickWhenFree(app, '[data-patient] a');
    await app.waitFor('[data-page="/(app)/patients/[id]"] [data-testid="report-panel"] [data-report-section]', 20_000);
    const record = await app.script(`return {
      name: document.querySelector('h1').textContent.trim(),
      cards: document.querySelectorAll('[data-strip-session]').length,
      email: document.querySelector('[data-testid="record-identity"] a[href^="mailto:"]')?.textContent.trim() ?? null };`);
    assert.deepEqual(record, { name: 'Camille Durand', cards: 10, email: 'camille.durand@example.org' });
    writeFileSync(join(ARTIFACTS, 'real-app-record-en.png'), await app.screenshot());

    // A new session from the header's dialog, for a patient picked in the finder.
    await app.script(follow('/sessions'));
    await app.waitFor('[data-page="/(app)/sessions"] [data-session]');
    await clickWhenFree(app, '[data-testid="new-session"]');
    await app.waitFor('[data-testid="new-session-dialog"] [data-finder-patient]');
    await app.type('[data-testid="finder-search"]', 'Nathan');
    await waitUntil(app, `return document.querySelectorAll('[data-finder-patient]').length === 1;`);
    await clickWhenFree(app, '[data-finder-patient] button');
    const opened = await waitUntil(app, `return /^\\/sessions-v3\\/[0-9a-f-]{36}$/.test(location.pathname) && location.pathname;`, 20_000);
    await app.waitFor('[data-page="/(app)/sessions-v3/[uuid]"]');
    const after = await control(service, 'GET', 'clinical/practice');
    const nathan = after.patients.find((p) => p.first_name === 'Nathan');
    assert.equal(after.sessions.find((s) => `/sessions-v3/${s.uuid}` === opened)?.patient_uuid, nathan.uuid);
  });
});
