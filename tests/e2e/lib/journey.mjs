// The world of a real-app journey against the local service: the service on the API origin
// the build has compiled in (port 8443), a private session bus with an unlocked keyring, a
// fresh folder holding the app's home, and the environment that lets the app trust the
// service. Everything is taken down after the journey, whatever happened in it.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from './app.mjs';
import { PrivateKeyring } from './keyring.mjs';
import { contractViolations, startService, until } from './service.mjs';
import { portIsFree } from './session.mjs';

export const API_PORT = 8443; // config/deployment/dev.json
export const API_ORIGIN = `https://localhost:${API_PORT}`;

/**
 * Runs `journey(world)` with `world` = { dir, home, keyring, service, env, start(options), app }.
 * `start` starts the app on `home` with `env` (options as App.start's, which win) and makes
 * it `world.app`, the one stopped at the end. With `serverCert` the native side also pins the
 * service's own certificate; `secrets` is the keyring's state (PrivateKeyring.start). A failure carries the end of the app's driver log.
 */
export async function inJourneyWorld(name, journey, { serverCert = false, secrets } = {}) {
  assert.ok(
    await portIsFree(API_PORT),
    `port ${API_PORT} (the build's API origin) is taken: stop what listens there (make run?) and run again`,
  );
  const dir = mkdtempSync(join(tmpdir(), `nuvra-${name}-e2e-`));
  const home = join(dir, 'app');
  mkdirSync(home);
  const world = { dir, home, app: undefined };
  try {
    world.keyring = await PrivateKeyring.start({ secrets });
    world.service = await startService(join(dir, 'tls'), { port: API_PORT });
    world.env = {
      DBUS_SESSION_BUS_ADDRESS: world.keyring.env.DBUS_SESSION_BUS_ADDRESS,
      NUVRA_TEST_CA_FILE: world.service.ca,
      ...(serverCert ? { NUVRA_TEST_SERVER_CERT_FILE: world.service.serverCert } : {}),
    };
    world.start = async (options = {}) => {
      world.app = await App.start({ home, env: world.env, acceptInsecureCerts: true, ...options });
      return world.app;
    };
    const result = await journey(world);
    // Whatever the journey checked, the app and its page spoke the document's language.
    assert.deepEqual(await contractViolations(world.service), [], 'requests or answers outside api/service.openapi.yaml');
    return result;
  } catch (error) {
    if (world.app?.driverLog) error.message += `\nthe app's log:\n${world.app.driverLog.slice(-3000)}`;
    throw error;
  } finally {
    await world.app?.stop();
    world.service?.child.kill();
    await world.keyring?.stop();
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

/** Signs `account` in on the sign-in page and waits for `landing` (the shell's header). */
export async function signInWithPassword(app, account, { landing = '[data-slot="app-header"]', timeoutMs = 20_000 } = {}) {
  await app.waitFor('[data-page="/auth/login"]', timeoutMs);
  await app.type('#login-email', account.email);
  await app.type('#login-password', account.password);
  await app.click('form button[type="submit"]');
  await app.waitFor(landing, timeoutMs);
}

/** Resolves `probe()`'s first truthy value, asked every 200 ms; fails naming `what` after the time-out. */
export const waitUntil = (what, probe, timeoutMs = 20_000) => until(what, probe, timeoutMs, 200);

// A stopped recording as the service holds it: one stop, every index below its count confirmed
// once (none uploaded again after), full segments but the last, and between min and max
// seconds of audio in all. Returns the seconds.
export function assertDeliveredOnce(r, { min, max }) {
  const count = r.stop_counts.at(-1);
  assert.deepEqual(r.stop_counts, [count], JSON.stringify(r.stop_counts));
  assert.deepEqual(r.confirmed_segment_indexes, [...Array(count).keys()]);
  assert.deepEqual(r.uploads_after_confirmation, {});
  for (const s of r.segments.slice(0, -1)) assert.equal(s.byte_size, 320_000);
  const total = r.segments.reduce((n, s) => n + s.byte_size, 0) / 32_000;
  assert.ok(total >= min && total <= max, `${total} s delivered, ${min} to ${max} s expected`);
  return total;
}
