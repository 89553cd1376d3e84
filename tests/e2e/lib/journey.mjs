// The world of a real-app journey against the local service: the service on the API origin
// the build has compiled in (port 8443), a private session bus with an unlocked keyring, a
// fresh folder holding the app's home, and the environment that lets the app trust the
// service. Everything is taken down after the journey, whatever happened in it.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from './app.mjs';
import { PrivateKeyring } from './keyring.mjs';
import { contractViolations, segmentsWritten, startService, until } from './service.mjs';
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

// The app's environment for a journey that drives the recorder from its scripts: the world's,
// each given service's (the private microphone, the logind stand-in), and the page's test hooks.
export const withRecorderHooks = (world, ...services) =>
  Object.assign({}, world.env, ...services.map((s) => s.env), {
    NUVRA_TEST_HOOKS: '1',
    NUVRA_TEST_PAGE_SCRIPT: 'window.__nuvraTestHooks = window.__nuvraTestHooks || {};',
  });

/** Resolves `probe()`'s first truthy value, asked every 200 ms; fails naming `what` after the time-out. */
export const waitUntil = (what, probe, timeoutMs = 20_000) => until(what, probe, timeoutMs, 200);

/** The seconds of the first "m:ss" clock in `text` (a bar's or a panel's), or -1 without one. */
export function clockSeconds(text) {
  const m = /([0-9]+):([0-9]{2})/.exec(text ?? '');
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
}

/** Where the native recorder keeps each recording's segments and manifest, in the app's `home`. */
export const recordingStore = (home) => join(home, 'data', 'app.mynuvra.desktop', 'recording-audio', 'v3');
export const recordingDir = (home, id) => join(recordingStore(home), id);

/** The id of the first recording the native recorder keeps in `home`, once there is one. */
export const firstRecordingOnDisk = (home) =>
  waitUntil('a recording on disk', () => {
    try {
      return readdirSync(recordingStore(home))[0] ?? null;
    } catch {
      return null; // no store yet
    }
  });

/**
 * Waits until the recording `id` has at least `count` 10-second segments on disk and resolves
 * with the count. A test that needs an amount of audio waits on this, the capture's own count:
 * a loaded machine records late, and the wall clock says nothing of what was recorded.
 */
export const segmentsRecorded = (home, id, count, timeoutMs = 120_000) =>
  waitUntil(
    `${count} segments of recording ${id} on disk`,
    () => {
      const written = segmentsWritten(recordingDir(home, id));
      return written >= count && written;
    },
    timeoutMs,
  );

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
