// Google sign-in in the real app: the native flow opens the system browser (a stand-in that
// plays it with curl), the local service's stand-in provider signs the test Google user in
// and redirects to the app's loopback listener; the page posts the ID token and lands on the
// dashboard with the session token in the real keyring. A reload during an attempt must let
// the new page start again at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inJourneyWorld } from './lib/journey.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { control } from './lib/service.mjs';

const API_ORIGIN = 'https://localhost:8443';
const KEYRING_SERVICE = 'app.mynuvra.desktop.session.v1';
// config/deployment/dev.json
const CLIENT_ID = JSON.parse(readFileSync(new URL('../../config/deployment/dev.json', import.meta.url), 'utf8')).googleClientId;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(read, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await read();
      if (last) return last;
    } catch (e) {
      last = e.message; // the page may be between two documents
    }
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await sleep(200);
  }
}

// A click the way a person makes it, once nothing covers the element any more (a closing
// menu or a notice may, for a moment).
async function clickWhenFree(app, css) {
  await waitFor(
    async () => {
      try {
        await app.click(css);
        return true;
      } catch (e) {
        if (/intercepted|not interactable/.test(e.message)) return false;
        throw e;
      }
    },
    `a free ${css}`,
    10_000,
  );
}

async function step(name, body) {
  try {
    await body();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
}

// The default browser of the app's XDG folders: records each address; unless `hold` exists
// it plays a browser on the provider's address (follows the redirects to the app's listener
// and keeps the result page and its headers).
function installGoogleBrowser(home, ca) {
  const dir = join(home, 'browser');
  mkdirSync(dir, { recursive: true });
  const script = join(dir, 'browser.sh');
  writeFileSync(
    script,
    `#!/bin/sh
printf '%s\\n' "$1" >> '${dir}/opened.txt'
[ -e '${dir}/hold' ] && exit 0
case "$1" in
  ${API_ORIGIN}/__idp/*) exec curl -sS -L --max-time 20 --cacert '${ca}' -o '${dir}/result.html' -D '${dir}/headers.txt' "$1" >>'${dir}/curl.log' 2>&1 ;;
esac
`,
    { mode: 0o755 },
  );
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(
    join(home, 'data', 'applications', 'nuvra-fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=/bin/sh ${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=nuvra-fake-browser.desktop\nx-scheme-handler/https=nuvra-fake-browser.desktop\n',
  );
  const read = (name) => (existsSync(join(dir, name)) ? readFileSync(join(dir, name), 'utf8') : '');
  return {
    opened: () => read('opened.txt').split('\n').filter(Boolean),
    result: () => ({ page: read('result.html'), headers: read('headers.txt'), log: read('curl.log') }),
    hold: (on) => (on ? writeFileSync(join(dir, 'hold'), '') : existsSync(join(dir, 'hold')) && unlinkSync(join(dir, 'hold'))),
  };
}

if (!inPrivateNetwork()) {
  test('Google sign-in journey: system browser and the stand-in provider to the dashboard; a reload during an attempt, then a new attempt', async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url);
    assert.equal(code, 0, output);
  });
} else {
  test('Google sign-in journey (inside its own network)', async () => {
    await inJourneyWorld(
      'google',
      async (world) => {
        const { service, keyring, home } = world;
        await control(service, 'PUT', 'auth-config', { googleClientId: CLIENT_ID });
        const browser = installGoogleBrowser(home, service.ca);
        const storedToken = () => keyring.lookup(KEYRING_SERVICE, API_ORIGIN);
        const onLogin = (app) =>
          waitFor(
            () => app.script(`return document.querySelector('[data-testid="google-button"]') && location.pathname === '/auth/login';`),
            'the sign-in page with Google',
          );
        const onDashboard = (app) =>
          waitFor(
            () => app.script(`return location.pathname === '/dashboard' && !!document.querySelector('[data-layout="app"]');`),
            'the dashboard',
          );
        const googleUser = async () => {
          const { sessions } = await control(service, 'GET', 'accounts/sessions');
          const token = await storedToken();
          return sessions.find((s) => s.id === token);
        };
        let app;
        await step(
          'Continue with Google opens the system browser; the provider sends it back and the app reaches the dashboard',
          async () => {
            app = await world.start({ acceptInsecureCerts: false });
            await onLogin(app);
            await app.click('[data-testid="google-button"]');
            await onDashboard(app);
            const [opened] = browser.opened();
            const url = new URL(opened);
            assert.equal(`${url.origin}${url.pathname}`, `${API_ORIGIN}/__idp/authorize`);
            assert.equal(url.searchParams.get('client_id'), CLIENT_ID);
            assert.match(url.searchParams.get('redirect_uri'), /^http:\/\/127\.0\.0\.1:\d+\/oauth\/google\/callback$/);
            const { page, headers } = browser.result();
            assert.match(headers, /^HTTP\/1\.1 200 OK/m);
            assert.match(page, /<title>Return to Nuvra · Nuvra<\/title>/);
            const session = await googleUser();
            assert.ok(session, 'the keyring holds the token of a service session');
            assert.equal(session.pending, null);
            const { requests } = await control(service, 'GET', 'idp');
            assert.deepEqual(
              requests.map((r) => r.endpoint),
              ['authorize', 'token'],
            );
            assert.equal(requests[1].has_secret, true);
          },
        );

        await step('signed out, an attempt left in the browser is ended by a reload; the new page signs in at once', async () => {
          await app.click('[data-testid="user-menu-trigger"]');
          await app.click('[data-testid="user-menu-logout"]');
          await onLogin(app);
          assert.equal(await storedToken(), null);
          browser.hold(true);
          await clickWhenFree(app, '[data-testid="google-button"]');
          await waitFor(() => browser.opened().length === 2, 'the second browser opening');
          await waitFor(
            () => app.script(`return document.querySelector('[data-testid="google-cancel"]') !== null;`),
            'the browser step with its cancel',
          );
          await app.script('location.reload();');
          await onLogin(app);
          browser.hold(false);
          await clickWhenFree(app, '[data-testid="google-button"]');
          await onDashboard(app);
          assert.equal(browser.opened().length, 3, 'the new page started its own attempt');
          assert.ok((await googleUser())?.userId, 'signed in again');
          // The abandoned attempt's listener is closed: its redirect finds nobody.
          const abandoned = new URL(new URL(browser.opened()[1]).searchParams.get('redirect_uri'));
          const refused = await fetch(`${abandoned.origin}${abandoned.pathname}?state=x&code=y`).then(
            () => 'answered',
            () => 'refused',
          );
          assert.equal(refused, 'refused');
        });
      },
      { serverCert: true },
    );
  });
}
