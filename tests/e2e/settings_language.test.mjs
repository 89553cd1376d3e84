// The interface language and the theme chosen in the settings, in the real app: every text
// of the shell follows the language at once and after a restart, and the dark theme is on
// the page before anything of it is drawn on the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App } from './lib/app.mjs';
import { PrivateKeyring } from './lib/keyring.mjs';
import { startService } from './lib/service.mjs';
import { portIsFree } from './lib/session.mjs';

const API_PORT = 8443; // config/deployment/dev.json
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
    sidebarToggle: document.querySelector('[data-sidebar="trigger"], [data-slot="sidebar-trigger"]')?.getAttribute('aria-label') ?? null,
    settings: text(document.querySelector('[data-testid="settings-title"]')),
    sections: [...document.querySelectorAll('[data-section]')].map(text),
    heading: text(document.querySelector('h1')),
  };`;

const FRENCH = {
  lang: 'fr',
  entries: ['Tableau de bord', 'Patients', 'Sessions', 'Paramètres'],
  newSession: 'Nouvelle session',
  settings: 'Paramètres',
  sections: ['Votre pratique', 'Dictée vocale', 'Apparence et langue', 'Parrainage', 'Sécurité', 'Documents juridiques'],
  heading: 'Apparence et langue',
};

test('the language chosen in the settings changes every shell text and survives a restart; the dark theme is on before the first paint', async () => {
  assert.ok(await portIsFree(API_PORT), `port ${API_PORT} (the build's API origin) is taken: stop what listens there (make run?) and run again`);
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-settings-e2e-'));
  const home = join(dir, 'app');
  mkdirSync(home);
  const keyring = await PrivateKeyring.start();
  const service = await startService(join(dir, 'tls'), { port: API_PORT });
  let app;
  try {
    const { demo } = service;
    const env = { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS, NUVRA_TEST_CA_FILE: service.ca };
    app = await App.start({ home, env, acceptInsecureCerts: true });
    await app.waitFor('[data-page="/auth/login"]', 20_000);
    await app.type('#login-email', demo.email);
    await app.type('#login-password', demo.password);
    await app.click('form button[type="submit"]');
    await app.waitFor('[data-slot="app-header"]', 20_000);

    await app.click('[data-nav="/settings"]');
    await app.waitFor('[data-page="/(app)/settings"]');
    await app.click('[data-section="/settings/appearance"]');
    await app.waitFor('[data-page="/(app)/settings/appearance"]');
    const english = await app.script(shellTexts);
    assert.equal(english.lang, 'en');
    assert.deepEqual(english.entries, ['Dashboard', 'Patients', 'Sessions', 'Settings']);

    await app.click('[data-language-choice="fr"]');
    await app.waitFor('[data-language-choice="fr"][aria-pressed="true"]');
    const french = await app.script(shellTexts);
    assert.deepEqual({ ...french, help: undefined, notices: undefined, sidebarToggle: undefined }, { ...FRENCH, help: undefined, notices: undefined, sidebarToggle: undefined });
    // The texts that are not in the table: none of them is still the English one.
    for (const key of ['help', 'notices', 'sidebarToggle']) if (english[key] !== null) assert.notEqual(french[key], english[key], key);

    await app.click('[data-theme-choice="dark"]');
    assert.equal(await app.script(`return document.documentElement.classList.contains('dark');`), true);
    // The web view writes its storage to disk shortly after a change; then the user quits.
    await new Promise((r) => setTimeout(r, 2000));
    await app.stop();

    app = await App.start({ home, env, acceptInsecureCerts: true });
    // The boot page sets the theme from its head, before the body exists: the first look at
    // the page already finds it dark, whether or not the app has drawn anything yet.
    const early = await app.script(`return { dark: document.documentElement.classList.contains('dark'), scheme: document.documentElement.style.colorScheme, lang: document.documentElement.lang, stored: localStorage.getItem('nuvra_theme') };`);
    assert.deepEqual(early, { dark: true, scheme: 'dark', lang: 'fr', stored: 'dark' });
    await app.waitFor('[data-slot="app-header"]', 20_000);
    await app.click('[data-nav="/settings"]');
    await app.waitFor('[data-page="/(app)/settings"]');
    await app.click('[data-section="/settings/appearance"]');
    await app.waitFor('[data-page="/(app)/settings/appearance"]');
    const restarted = await app.script(shellTexts);
    assert.deepEqual(restarted, french);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'real-app-appearance-dark-fr.png'), await app.screenshot());
  } catch (error) {
    if (app) error.message += `\nthe app's log:\n${app.driverLog.slice(-3000)}`;
    throw error;
  } finally {
    await app?.stop();
    service.child.kill();
    await keyring.stop();
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});
