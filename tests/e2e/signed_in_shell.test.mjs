// The signed-in shell in the real app: the demo account signs in on the sign-in page against
// the local service (on the API origin the build has compiled in), the shell shows the
// service's data, the collapsed sidebar survives a restart, and the help link reaches the
// system browser through the opener.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { installBrowserStub } from './lib/session.mjs';
import { localStorageOnDisk } from './lib/web_storage.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const CONTROL = '\uE009';

const shellData = `
  const text = (sel) => document.querySelector(sel)?.textContent.trim() ?? null;
  return {
    name: text('[data-testid="user-display-name"]'),
    profession: text('[data-testid="user-profession"]'),
    entries: [...document.querySelectorAll('[data-nav]')].map((a) => a.textContent.trim()),
    active: document.querySelector('[data-nav][aria-current="page"]')?.getAttribute('data-nav') ?? null,
    badge: text('[data-testid="notices-badge"]'),
    newSession: text('[data-testid="new-session"]'),
    sidebar: document.querySelector('[data-slot="sidebar"]')?.getAttribute('data-state') ?? null,
    stored: localStorage.getItem('sidebar:state'),
  };`;

test('signed in with the demo account: the shell shows the local service’s data, keeps the sidebar across a restart and opens the help centre in the system browser', async () => {
  await inJourneyWorld('shell', async (world) => {
    const { service, home } = world;
    const { demo } = service;
    const opened = installBrowserStub(home);
    let app = await world.start();
    await signInWithPassword(app, demo);
    await app.waitFor('[data-testid="user-profession"]');
    const first = await app.script(shellData);
    assert.deepEqual(first, {
      name: 'Demo Nuvra',
      profession: 'Psychologist',
      entries: ['Dashboard', 'Patients', 'Sessions', 'Settings'],
      active: '/dashboard',
      badge: '2',
      newSession: 'New session',
      sidebar: 'expanded',
      stored: null,
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'real-app-shell-1280x800-en.png'), await app.screenshot());

    // The notices panel lists the service's alert.
    await app.click('[data-testid="notices-button"]');
    assert.match(await app.waitFor('[data-testid="notices-panel"]'), /Strengthen your account security/);
    await app.press('\uE00C'); // Escape

    // Ctrl+B collapses the sidebar; the choice is kept in the page's storage on this origin.
    await app.script('document.activeElement?.blur(); return true;');
    await app.press('b', [CONTROL]);
    await app.waitFor('[data-slot="sidebar"][data-state="collapsed"]');
    assert.equal(JSON.parse((await app.script(shellData)).stored).value, 'false');
    // The web view writes its storage to disk shortly after a change; the user quits after.
    await localStorageOnDisk(app, ['sidebar:state']);
    await app.stop();

    // Same data folders: still signed in (the keyring kept the token), still collapsed.
    app = await world.start();
    await app.waitFor('[data-slot="app-header"]', 20_000);
    await app.waitFor('[data-slot="sidebar"][data-state="collapsed"]');
    await app.press('b', [CONTROL]);
    await app.waitFor('[data-slot="sidebar"][data-state="expanded"]');

    // The help link: the opener hands the address to the desktop's default browser, once.
    assert.equal(
      await app.script(`return document.querySelector('[data-testid="help-centre-link"]').href;`),
      'https://localhost:8443/en/help/',
    );
    await app.click('[data-testid="help-centre-link"]');
    // Done when the link is no longer busy (the opener has answered) and the browser's line
    // is whole.
    const done = async () =>
      existsSync(opened) &&
      readFileSync(opened, 'utf8').endsWith('\n') &&
      (await app.script(`return document.querySelector('[data-testid="help-centre-link"]').getAttribute('aria-busy');`)) === 'false';
    for (const deadline = Date.now() + 30_000; !(await done()) && Date.now() < deadline; ) await new Promise((r) => setTimeout(r, 100));
    assert.equal(existsSync(opened) ? readFileSync(opened, 'utf8') : '(nothing opened)', 'https://localhost:8443/en/help/\n');
    const still = await app.script(
      `return { href: location.href, busy: document.querySelector('[data-testid="help-centre-link"]').getAttribute('aria-busy') };`,
    );
    assert.deepEqual(still, { href: 'nuvra://localhost/dashboard', busy: 'false' });
  });
});
