// Authenticator enrolment in the real app, to its end: the recovery codes' text file, which
// the page makes itself, is saved through the real save panel where the user says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { totp } from '../../fake-service/src/totp.mjs';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';
import { answerWithPath, visibleWindows, waitForNewWindow } from './lib/save_panel.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const windowsOf = (app) => processesWith(`NUVRA_E2E_HOME=${app.home}`).flatMap((pid) => visibleWindows(pid));

async function waitFor(read, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await read();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await sleep(200);
  }
}

if (!inPrivateNetwork()) {
  test('enrolment in the real app: the recovery codes are saved through the save panel', async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url);
    assert.equal(code, 0, output);
  });
} else {
  test('enrolment in the real app (inside its own network)', async () => {
    await inJourneyWorld(
      'codes',
      async (world) => {
        const { dir, service } = world;
        const app = await world.start({ home: undefined, acceptInsecureCerts: false });
        await signInWithPassword(app, service.demo);
        await waitFor(() => app.script(`return location.pathname === '/dashboard';`), 'the dashboard');
        await app.script(`location.assign('/auth/mfa-setup'); return true;`);
        const secret = await waitFor(
          () => app.script(`return document.querySelector('[data-testid="mfa-setup-secret"]')?.textContent?.trim();`),
          'the key to enter by hand',
        );
        await app.type('#mfa-setup-code', totp(secret));
        await app.click('form button[type=submit]');
        const codes = await waitFor(
          () =>
            app
              .script(`return [...document.querySelectorAll('[data-testid="mfa-setup-codes"] li')].map((li) => li.textContent.trim());`)
              .then((list) => (list.length ? list : null)),
          'the recovery codes',
        );

        const before = windowsOf(app);
        await app.click('[data-testid="mfa-setup-download"]');
        const panel = await waitForNewWindow(() => windowsOf(app), before);
        const target = join(dir, 'my-codes.txt');
        answerWithPath(panel, target);
        const text = await waitFor(() => existsSync(target) && readFileSync(target, 'utf8'), 'the saved file');
        const lines = text.split('\n');
        assert.equal(lines[0], 'Nuvra — Recovery Codes');
        assert.match(lines[1], /^Generated: /);
        assert.deepEqual(lines.slice(2, 5), ['', 'Each code can only be used once.', '']);
        assert.deepEqual(lines.slice(5).filter(Boolean), codes);
      },
      { serverCert: true },
    );
  });
}
