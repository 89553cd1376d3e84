// The interface language and the theme chosen in the settings, in the real app: every text
// of the shell follows the language at once and after a restart, and the dark theme is on
// the page before anything of it is drawn on the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { localStorageOnDisk } from './lib/web_storage.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');

// Every text the signed-in shell draws around the page.
const shellTexts = `
  const text = (el) => el?.textContent.replace(/\\s+/g, ' ').trim() ?? null;
  return {
    lang: document.documentElement.lang,
    entries: [...document.querySelectorAll('[data-nav]')].map(text),
    newSession: text(document.querySelector('[data-testid="new-session"]')),
    help: text(document.querySelector('[data-testid="help-centre-link"]')),
    notices: document.querySelector('[data-testid="notices-button"]')?.getAttribute('aria-label') ?? null,
    settings: text(document.querySelector('[data-testid="settings-title"]')),
    sections: [...document.querySelectorAll('[data-section]')].map(text),
    heading: text(document.querySelector('h1')),
  };`;

// A click right after a navigation can land on the page's cross-fade; try again briefly.
async function press(app, css) {
  const deadline = Date.now() + 5000;
  for (;;) {
    try {
      return await app.click(css);
    } catch (error) {
      if (!/intercepted/.test(error.message) || Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

const FRENCH = {
  lang: 'fr',
  entries: ['Tableau de bord', 'Patients', 'Sessions', 'Paramètres'],
  newSession: 'Nouvelle session',
  help: 'Centre d’aide',
  notices: 'Notifications',
  settings: 'Paramètres',
  sections: ['Votre pratique', 'Dictée vocale', 'Apparence et langue', 'Parrainage', 'Sécurité', 'Documents juridiques'],
  heading: 'Apparence et langue',
};

const TITLE =
  'the language chosen in the settings changes every shell text and survives a restart; the dark theme is on before the first paint';

// In a network of its own, so the build's API port is free whatever else runs here.
if (!inPrivateNetwork()) {
  test(TITLE, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url);
    assert.equal(code, 0, output);
  });
} else
  test(`${TITLE} (inside its own network)`, async () => {
    await inJourneyWorld('settings', async (world) => {
      let app = await world.start();
      await signInWithPassword(app, world.service.demo);

      await press(app, '[data-nav="/settings"]');
      await app.waitFor('[data-page="/(app)/settings"]');
      await press(app, '[data-section="/settings/appearance"]');
      await app.waitFor('[data-page="/(app)/settings/appearance"]');
      const english = await app.script(shellTexts);
      assert.equal(english.lang, 'en');
      assert.deepEqual(english.entries, ['Dashboard', 'Patients', 'Sessions', 'Settings']);

      await press(app, '[data-language-choice="fr"]');
      await app.waitFor('[data-language-choice="fr"][aria-pressed="true"]');
      const french = await app.script(shellTexts);
      assert.deepEqual(french, FRENCH);

      await press(app, '[data-theme-choice="dark"]');
      assert.equal(await app.script(`return document.documentElement.classList.contains('dark');`), true);
      // The web view writes its storage to disk shortly after a change; the user quits after.
      await localStorageOnDisk(app, ['nuvra_theme', 'nuvra_locale']);
      await app.stop();

      app = await world.start();
      // The boot page sets the theme from its head, before the body exists: the first look at
      // the page already finds it dark, whether or not the app has drawn anything yet.
      const early = await app.script(
        `return { dark: document.documentElement.classList.contains('dark'), scheme: document.documentElement.style.colorScheme, lang: document.documentElement.lang, stored: localStorage.getItem('nuvra_theme') };`,
      );
      assert.deepEqual(early, { dark: true, scheme: 'dark', lang: 'fr', stored: 'dark' });
      await app.waitFor('[data-slot="app-header"]', 20_000);
      await press(app, '[data-nav="/settings"]');
      await app.waitFor('[data-page="/(app)/settings"]');
      await press(app, '[data-section="/settings/appearance"]');
      await app.waitFor('[data-page="/(app)/settings/appearance"]');
      const restarted = await app.script(shellTexts);
      assert.deepEqual(restarted, french);
      mkdirSync(ARTIFACTS, { recursive: true });
      writeFileSync(join(ARTIFACTS, 'real-app-appearance-dark-fr.png'), await app.screenshot());
    });
  });
