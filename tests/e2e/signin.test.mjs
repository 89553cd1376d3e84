// The sign-in journey in the real app: the real keyring (in a private session bus), the local
// service on the build's API origin, a person typing into the sign-in page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inJourneyWorld } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { control } from './lib/service.mjs';

const API_ORIGIN = 'https://localhost:8443';
const KEYRING_SERVICE = 'app.mynuvra.desktop.session.v1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with what `probe` (a page script) returns once it is truthy.
async function waitInPage(app, probe, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await app.script(probe);
      if (last) return last;
    } catch (e) {
      last = e.message; // the page may be between two documents
    }
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await sleep(200);
  }
}

async function step(name, body) {
  try {
    await body();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
}

const onPage = (app, route) =>
  waitInPage(app, `return document.querySelector('[data-page="${route}"]') ? location.pathname : null;`, `the ${route} page`);
const signedInPage = (app) =>
  waitInPage(
    app,
    `return !location.pathname.startsWith('/auth') && document.querySelector('[data-layout="app"]') ? location.pathname : null;`,
    'a signed-in page',
  );

if (!inPrivateNetwork()) {
  test('sign-in journey: boot to sign-in, sign in with the demo account, restart signed in, sign out', async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url);
    assert.equal(code, 0, output);
  });
} else {
  // One journey: each step starts where the one before left the app.
  test('sign-in journey (inside its own network)', async () => {
    await inJourneyWorld(
      'signin',
      async (world) => {
        const { service, keyring } = world;
        const start = () => world.start({ home: undefined, acceptInsecureCerts: false });
        const storedToken = () => keyring.lookup(KEYRING_SERVICE, API_ORIGIN);
        let app;
        await step('a fresh install boots to sign-in with nothing in the keyring', async () => {
          app = await start();
          assert.equal(await onPage(app, '/auth/login'), '/auth/login');
          assert.equal(await storedToken(), null);
        });

        await step('the demo account signs in; its app session token is in the keyring', async () => {
          await app.type('#login-email', service.demo.email);
          await app.type('#login-password', service.demo.password);
          await app.click('form button[type=submit]');
          await signedInPage(app);
          const token = await storedToken();
          assert.ok(token, 'a token is stored');
          const { sessions } = await control(service, 'GET', 'accounts/sessions');
          const session = sessions.find((s) => s.id === token);
          assert.ok(session, 'the stored token names a session of the service');
          assert.equal(session.client, 'app');
          assert.equal(session.pending, null);
        });

        await step('after a restart the app is still signed in, with the same token', async () => {
          const token = await storedToken();
          await app.stop();
          app = await start();
          await signedInPage(app);
          assert.equal(await storedToken(), token);
          const me = await app.script(
            `
          const r = await fetch('${API_ORIGIN}/api/accounts/me/', { headers: { 'X-Session-Token': arguments[0] } });
          return { status: r.status };`,
            token,
          );
          assert.equal(me.status, 200);
        });

        await step('signing out removes the keyring item, unconfigures delivery and ends the service session', async () => {
          const token = await storedToken();
          // Delivery holds the token the way the recording pages install it.
          const configured = await app.invoke('audio_v3_delivery_configure', {
            config: { api_base_url: API_ORIGIN, session_token: token, desktop_version: '0.0.0' },
          });
          assert.ok(configured.ok, JSON.stringify(configured));
          assert.equal((await app.invoke('audio_v3_delivery_status')).ok.configured, true);

          await app.click('[data-testid="user-menu-trigger"]');
          await app.click('[data-testid="user-menu-logout"]');
          assert.equal(await onPage(app, '/auth/login'), '/auth/login');
          assert.equal(await storedToken(), null, 'the keyring item is gone');
          assert.equal((await app.invoke('audio_v3_delivery_status')).ok.configured, false, 'delivery holds no token');
          const { sessions } = await control(service, 'GET', 'accounts/sessions');
          assert.equal(
            sessions.find((s) => s.id === token),
            undefined,
            'the service session is closed',
          );
        });

        await step('after one more restart the app boots to sign-in', async () => {
          await app.stop();
          app = await start();
          assert.equal(await onPage(app, '/auth/login'), '/auth/login');
        });
      },
      { serverCert: true },
    );
  });
}
