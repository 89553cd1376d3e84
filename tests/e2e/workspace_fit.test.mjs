// The signed-in layout in the real app, in both languages and both themes: at 1280 × 800 and
// 1024 × 600 the document is exactly the window's height on every workspace page (only the
// page's region scrolls; the header with "New session" and the notices never scrolls away);
// the document title follows a language switch at once; the date of birth is typed in the
// language's order. Its screenshots go to artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const SIZES = [
  [1280, 800],
  [1024, 600],
];

const PAGES = [
  ['dashboard', '[data-nav="/dashboard"]', '[data-page="/(app)/dashboard"] [data-testid="dashboard-recent"] [data-session]'],
  ['patients', '[data-nav="/patients"]', '[data-page="/(app)/patients"] [data-patient]'],
  ['record', '[data-patient] td:nth-child(3)', '[data-page="/(app)/patients/[id]"] [data-testid="report-panel"] [data-report-section]'],
  ['sessions', '[data-nav="/sessions"]', '[data-page="/(app)/sessions"] [data-session]'],
];

const FIT = `const header = document.querySelector('[data-slot="app-header"]').getBoundingClientRect();
  return { document: document.documentElement.scrollHeight, window: innerHeight, headerTop: Math.round(header.top), headerInside: header.bottom <= innerHeight };`;

// Makes the page's viewport exactly width × height, whatever the window's frame adds.
async function resize(app, width, height) {
  const inner = await app.setWindowSize(width, height);
  if (inner[0] !== width || inner[1] !== height) await app.setWindowSize(2 * width - inner[0], 2 * height - inner[1]);
  assert.deepEqual(await app.script(`return [innerWidth, innerHeight];`), [width, height]);
}

async function choose(app, css) {
  await app.click('[data-nav="/settings"]');
  await app.waitFor('[data-page="/(app)/settings"]');
  await app.click('[data-section="/settings/appearance"]');
  await app.waitFor('[data-page="/(app)/settings/appearance"]');
  await app.click(css);
  await app.waitFor(`${css}[aria-pressed="true"]`);
}

// Both sizes in each language; the dark theme changes no size, so it is looked at in the first.
async function checkPages(app, language, theme, sizes = SIZES) {
  for (const [width, height] of sizes) {
    await resize(app, width, height);
    for (const [name, link, ready] of PAGES) {
      await app.click(link);
      await app.waitFor(ready, 20_000);
      const fit = await app.script(FIT);
      assert.deepEqual(
        fit,
        { document: height, window: height, headerTop: 0, headerInside: true },
        `${name} at ${width} × ${height} in ${language}`,
      );
      if (width === 1280) writeFileSync(join(ARTIFACTS, `real-app-${name}-${language}-${theme}.png`), await app.screenshot());
    }
  }
}

// The patient form's date of birth, typed digit by digit in the language's order.
async function typeBirthDate(app, language, theme) {
  await app.click('[data-nav="/patients"]');
  await app.click('[data-testid="patients-add"]');
  await app.click('[data-testid="patient-create-dialog"] [data-action="toggle-details"]');
  const field = '[data-testid="patient-create-dialog"] [data-field="dateOfBirth"]';
  await app.type(field, language === 'fr' ? '31021985' : '02311985');
  await app.click('[data-testid="patient-create-dialog"] [data-field="city"]');
  const impossible = await app.waitFor('[data-field-error="dateOfBirth"]');
  assert.equal(
    impossible,
    language === 'fr' ? 'Saisissez une date qui existe, au format JJ/MM/AAAA.' : 'Enter a real date, as MM/DD/YYYY.',
  );
  writeFileSync(join(ARTIFACTS, `real-app-birth-date-${language}-${theme}.png`), await app.screenshot());
  await app.script(`const f = document.querySelector(arguments[0]); f.select(); return true;`, field);
  await app.type(field, language === 'fr' ? '15031985' : '03151985');
  const shown = await app.script(
    `return [document.querySelector(arguments[0]).value, !!document.querySelector('[data-field-error="dateOfBirth"]')];`,
    field,
  );
  assert.deepEqual(shown, [language === 'fr' ? '15/03/1985' : '03/15/1985', false]);
  await app.press('\uE00C'); // Escape closes the dialog
}

const TITLE =
  'the signed-in layout is the window’s height on every workspace page in both languages; the title follows the language; the date of birth is typed';

if (!inPrivateNetwork()) {
  test(TITLE, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url);
    assert.equal(code, 0, output);
  });
} else
  test(`${TITLE} (inside its own network)`, async () => {
    await inJourneyWorld('workspace-fit', async (world) => {
      const app = await world.start();
      await signInWithPassword(app, world.service.demo, { landing: '[data-page="/(app)/dashboard"]' });
      mkdirSync(ARTIFACTS, { recursive: true });
      await checkPages(app, 'en', 'light');
      await typeBirthDate(app, 'en', 'light');

      await choose(app, '[data-language-choice="fr"]');
      assert.equal(await app.script(`return document.title;`), 'Apparence et langue · Paramètres · Nuvra');
      await checkPages(app, 'fr', 'light');
      await typeBirthDate(app, 'fr', 'light');

      await choose(app, '[data-theme-choice="dark"]');
      await checkPages(app, 'fr', 'dark', SIZES.slice(0, 1));
      await choose(app, '[data-language-choice="en"]');
      assert.equal(await app.script(`return document.title;`), 'Appearance and language · Settings · Nuvra');
      await checkPages(app, 'en', 'dark', SIZES.slice(0, 1));
    });
  });
