// The keyring states a desktop can be in, met by the real app at start: no Secret Service at
// all (and one that comes later), a locked collection behind the desktop's unlock prompt
// (dismissed, asked again and dismissed, then unlocked through Try again), an item that cannot be a token. Each ends on the sign-in page
// saying what the keyring needs, never on an error page or the boot watchdog's panel.
// NUVRA_E2E_KEYRING_SHOTS=<folder> keeps a picture of each notice in English and French.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { API_ORIGIN, inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const KEYRING_SERVICE = 'app.mynuvra.desktop.session.v1';
const SHOTS = process.env.NUVRA_E2E_KEYRING_SHOTS;
// The app's log goes to its standard error, which the driver's log holds.
const LOGGING = { NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'warn' };

async function step(name, body) {
  try {
    await body();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
}

// The sign-in page's keyring notice ('absent', 'locked', 'unlock-wait', …), or null when none
// shows; never the boot watchdog's panel nor an error page.
const NOTICE = `
  if (document.getElementById('nuvra-boot-fallback')) return { fault: 'the boot watchdog panel' };
  if (document.querySelector('[data-error-page]')) return { fault: 'an error page' };
  if (!document.querySelector('[data-page="/auth/login"]')) return { page: location.pathname };
  const notice = document.querySelector('[data-testid="session-storage-unavailable"]');
  return { page: '/auth/login', notice: notice?.dataset.keyring ?? null, text: notice?.textContent ?? '', lang: document.documentElement.lang };`;

async function noticeShows(app, kind, lang = 'en') {
  let last = null;
  const seen = await waitUntil(
    `the sign-in page's "${kind}" notice (${lang})`,
    async () => {
      let at;
      try {
        at = await app.script(NOTICE);
      } catch {
        return null; // between two documents
      }
      if (at.fault) throw new Error(`${at.fault} instead of the sign-in page`);
      last = at;
      return at.notice === kind && at.lang === lang ? at : null;
    },
    30_000,
  ).catch((error) => {
    error.message += `; the page last showed ${JSON.stringify(last)}`;
    throw error;
  });
  if (SHOTS) {
    // Painted again where a prompt that just went stood over the window.
    await app.script(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;`);
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, `keyring-${kind}-${lang}.png`), await app.screenshot());
  }
  return seen;
}

async function inFrench(app) {
  await app.script(`localStorage.setItem('nuvra_locale', 'fr'); setTimeout(() => location.reload(), 0); return true;`);
}

if (!inPrivateNetwork()) {
  test('keyring states: absent then present, locked behind its prompt, an unreadable item', async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { timeoutMs: 240_000 });
    assert.equal(code, 0, output);
  });
} else {
  test('no Secret Service: the sign-in page says so; one started later is found by Try again, without a reload', async () => {
    await inJourneyWorld(
      'keyring-absent',
      async (world) => {
        const { service, keyring } = world;
        const app = await world.start({ env: { ...world.env, ...LOGGING } });
        await step('the first start ends on the sign-in page telling that no keyring answers', async () => {
          const seen = await noticeShows(app, 'absent');
          assert.match(seen.text, /no keyring service answers/);
          assert.match(app.driverLog, /Native session storage failed: storage_unavailable/);
          await inFrench(app);
          assert.match((await noticeShows(app, 'absent', 'fr')).text, /aucun service de trousseau/);
        });
        await step('a keyring service started now is found by Try again, in the same document', async () => {
          await keyring.startSecrets();
          await app.script(`window.__sameDocument = true; return true;`);
          await app.click('[data-testid="session-storage-retry"]');
          await waitUntil('the notice to go', async () => {
            const at = await app.script(NOTICE);
            return at.page === '/auth/login' && at.notice === null;
          });
          assert.equal(await app.script(`return window.__sameDocument === true;`), true, 'no reload');
        });
        await step('signing in then keeps the session in that keyring', async () => {
          await signInWithPassword(app, service.demo);
          await waitUntil('the token in the keyring', () => keyring.lookup(KEYRING_SERVICE, API_ORIGIN));
        });
      },
      { secrets: 'none' },
    );
  });

  test('a locked keyring: the page waits for the unlock prompt; a dismissed prompt leaves the locked notice with Try again, in either language; Try again asks again and unlocking signs in', async () => {
    await inJourneyWorld(
      'keyring-locked',
      async (world) => {
        const { service, keyring } = world;
        await step('a signed-in session is kept in the keyring, which is then locked', async () => {
          const app = await world.start();
          await signInWithPassword(app, service.demo);
          await waitUntil('the token in the keyring', () => keyring.lookup(KEYRING_SERVICE, API_ORIGIN));
          await app.stop();
          await keyring.lock();
        });
        await step('while the prompt is up the page says it waits; dismissed, it says the keyring is locked, with Try again', async () => {
          const app = await world.start({ env: { ...world.env, ...LOGGING } });
          await keyring.waitForPrompt();
          await noticeShows(app, 'unlock-wait');
          await keyring.answerPrompt('cancel');
          const locked = await noticeShows(app, 'locked');
          assert.match(locked.text, /Try again/);
          assert.match(app.driverLog, /Native session storage failed: storage_access_denied/);
        });
        await step(
          'in French too, after a reload: the reload asks again, and dismissed the keyring is locked, with Try again',
          async () => {
            const { app } = world;
            await inFrench(app);
            // The reload reads the keyring again, and each prompt it brings is dismissed.
            let dismissed = 0;
            await waitUntil(
              'the locked notice in French once the prompts are dismissed',
              async () => {
                const at = await app.script(NOTICE).catch(() => null);
                if (at?.fault) throw new Error(`${at.fault} instead of the sign-in page`);
                if (at?.notice === 'locked' && at.lang === 'fr') return true;
                if (
                  await keyring.waitForPrompt(1000).then(
                    () => true,
                    () => false,
                  )
                ) {
                  await keyring.answerPrompt('cancel');
                  dismissed += 1;
                }
                return false;
              },
              60_000,
            );
            console.log(`prompts dismissed after the reload: ${dismissed}`);
            assert.ok(dismissed >= 1, 'the reload asked again');
            const locked = await noticeShows(app, 'locked', 'fr');
            assert.match(locked.text, /verrouillé/);
            assert.match(locked.text, /Réessayer/);
          },
        );
        await step('Try again after the dismissals brings the prompt up again; unlocked, the session kept there is signed in', async () => {
          const { app } = world;
          await app.click('[data-testid="session-storage-retry"]');
          await keyring.waitForPrompt();
          await noticeShows(app, 'unlock-wait', 'fr');
          await keyring.answerPrompt('unlock');
          await app.waitFor('[data-slot="app-header"]', 20_000);
          assert.equal(keyring.collectionLocked(), false);
        });
      },
      { secrets: 'prompting' },
    );
  });

  test('an item that cannot be a token is removed and the app starts signed out, without a notice', async () => {
    await inJourneyWorld('keyring-unreadable', async (world) => {
      const { keyring } = world;
      const stored = await keyring.secretTool(
        ['store', '--label=Nuvra session', 'service', KEYRING_SERVICE, 'account', API_ORIGIN],
        'bad\ttoken',
      );
      assert.equal(stored.code, 0);
      const app = await world.start();
      const at = await waitUntil('the sign-in page', async () => {
        const seen = await app.script(NOTICE).catch(() => null);
        if (seen?.fault) throw new Error(seen.fault);
        return seen?.page === '/auth/login' ? seen : null;
      });
      assert.equal(at.notice, null);
      await waitUntil('the item to be gone', async () => (await keyring.lookup(KEYRING_SERVICE, API_ORIGIN)) === null);
    });
  });
}
