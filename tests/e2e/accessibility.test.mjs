// axe-core in the real app's web view: every page and dialog, in English and French, light
// and dark, has no critical or serious WCAG 2.1 A/AA violation. One app start walks them
// all: the signed-out pages first, then the demo account's. Planted faults (a button
// without a name, one named otherwise than it reads) must be found first, so a run that
// checked nothing cannot pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, blocking, describeViolation } from './lib/axe.mjs';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { control } from './lib/service.mjs';
import { SIGNED_OUT, dialogs, openDialog, signedInPages, visit } from './lib/workspace_pages.mjs';

// NUVRA_AXE_COMBINATIONS=en/dark,fr/light checks only those (while fixing what it finds).
const COMBINATIONS = [
  { locale: 'en', theme: 'light' },
  { locale: 'en', theme: 'dark' },
  { locale: 'fr', theme: 'light' },
  { locale: 'fr', theme: 'dark' },
].filter((c) => !process.env.NUVRA_AXE_COMBINATIONS || process.env.NUVRA_AXE_COMBINATIONS.split(',').includes(`${c.locale}/${c.theme}`));

// Sets the language and theme the page starts with, then loads `path` with them. Signed in,
// the account's language wins over the stored one: it is chosen on the appearance page, as a
// user would.
async function prefer(app, { locale, theme }, path, { signedIn = false } = {}) {
  if (signedIn) {
    await visit(app, '/settings/appearance');
    for (const choice of [`[data-language-choice="${locale}"]`, `[data-theme-choice="${theme}"]`]) {
      await app.click(choice);
      await app.waitFor(`${choice}[aria-pressed="true"]`);
    }
  } else
    await app.script(
      `localStorage.setItem('nuvra_locale', arguments[0]); localStorage.setItem('nuvra_theme', arguments[1]); return true;`,
      locale,
      theme,
    );
  await visit(app, path);
  const shown = await app.script(
    `return { lang: document.documentElement.lang, dark: document.documentElement.classList.contains('dark') };`,
  );
  assert.deepEqual(shown, { lang: locale, dark: theme === 'dark' }, `the page shows ${locale}, ${theme}`);
}

test('axe-core finds no critical or serious violation on any page or dialog, in both languages and both themes', async () => {
  await inJourneyWorld('accessibility', async (world) => {
    const { service } = world;
    const app = await world.start();
    const found = []; // { where, combination, violations }
    const unreached = []; // pages or dialogs that could not be shown: a failure too
    // Each step on its own: one that fails is reported with the others, after the walk.
    const check = async (where, combination, show) => {
      const label = `${combination.locale}/${combination.theme}`;
      try {
        await show();
        found.push({ where, combination: label, violations: await axeViolations(app) });
      } catch (error) {
        unreached.push(`${where} (${label}): ${error.message.slice(0, 300)}`);
      }
    };

    // The engine runs: planted faults are reported as blocking (a button without a name, and
    // one named otherwise than it reads, which only the name-begins-with-its-text rule sees).
    await app.waitFor('[data-page="/auth/login"]', 30_000);
    await app.script(`
      const nameless = document.createElement('button'); nameless.dataset.planted = 'nameless';
      const misnamed = document.createElement('button'); misnamed.dataset.planted = 'misnamed';
      misnamed.textContent = 'Nov 30, 2026 Session 13'; misnamed.setAttribute('aria-label', 'Show the report');
      document.body.append(nameless, misnamed); return true;`);
    const reported = blocking(await axeViolations(app));
    for (const [rule, planted] of [
      ['button-name', 'nameless'],
      ['label-content-name-mismatch', 'misnamed'],
    ])
      assert.ok(
        reported.find((v) => v.id === rule)?.targets.includes(`button[data-planted="${planted}"]`),
        `axe reports the ${planted} button (${rule}): ${reported.map(describeViolation).join('; ')}`,
      );

    for (const combination of COMBINATIONS) {
      await prefer(app, combination, SIGNED_OUT[0]);
      for (const path of SIGNED_OUT) await check(path, combination, () => (path === SIGNED_OUT[0] ? undefined : visit(app, path)));
    }

    await visit(app, '/auth/login');
    await signInWithPassword(app, service.demo);
    const { patients } = await control(service, 'GET', 'clinical/practice');
    const ids = { patient: patients.find((p) => p.last_name === 'Durand').uuid };
    for (const combination of COMBINATIONS) {
      await prefer(app, combination, '/dashboard', { signedIn: true });
      for (const path of signedInPages(ids)) await check(path, combination, () => visit(app, path));
      for (const dialog of dialogs(ids)) await check(dialog.name, combination, () => openDialog(app, dialog));
    }

    // Counts per page and combination, then every blocking violation in full.
    const table = new Map();
    for (const { where, combination, violations } of found) {
      const row = table.get(where) ?? {};
      const bad = blocking(violations);
      row[combination] = `${bad.reduce((n, v) => n + v.targets.length, 0)}/${violations.reduce((n, v) => n + v.targets.length, 0)}`;
      table.set(where, row);
    }
    console.log('axe: blocking/all violating elements per page and combination');
    for (const [where, row] of table)
      console.log(`  ${where.padEnd(48)} ${COMBINATIONS.map((c) => `${c.locale}/${c.theme} ${row[`${c.locale}/${c.theme}`]}`).join('  ')}`);
    const failures = found.flatMap(({ where, combination, violations }) =>
      blocking(violations).map((v) => `${where} (${combination}): ${describeViolation(v)}`),
    );
    for (const line of failures) console.log(`  ${line}`);
    assert.deepEqual(unreached, [], 'pages or dialogs that could not be checked');
    assert.deepEqual(failures, [], 'critical or serious violations');
  });
});
