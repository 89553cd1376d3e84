// What the whole-app benches share: each runs again inside a network of its own (its local
// service on loopback, apart from anything else on the machine), waits on probes, and reports
// medians.
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inPrivateNetwork, runInPrivateNetwork } from '../../tests/e2e/lib/private_network.mjs';
import { monotonicMs } from './processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// The bench's own arguments, also inside its private network (where argv is the runner's).
export const benchArgs = () => (process.env.NUVRA_BENCH_ARGS ? JSON.parse(process.env.NUVRA_BENCH_ARGS) : process.argv.slice(2));

// Outside: runs the bench's file again inside its own network, prints what it printed
// (without the session daemons' noise) and exits with its outcome. Inside: returns.
export async function inOwnNetwork(url, options) {
  if (inPrivateNetwork()) return;
  process.env.NUVRA_BENCH_ARGS = JSON.stringify(process.argv.slice(2)); // for the run inside
  const { code, output } = await runInPrivateNetwork(url, { online: true, ...options });
  process.stdout.write(
    output
      .split('\n')
      .filter((l) => !/^dbus-daemon|^SpiRegistry|^GNOME_KEYRING/.test(l))
      .join('\n'),
  );
  process.exit(code === 0 ? 0 : 1);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The monotonic time at which probe() first answered truly, polled every 10 ms.
export async function until(probe, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await probe().catch(() => false)) return monotonicMs();
    await sleep(10);
  }
  throw new Error(`${what}: not there after ${timeoutMs} ms`);
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Chromium's side of a comparison: playwright's Chromium driver and the same front-end build
// served by a local service of its own (the browser flavour talks to its own origin), with the
// demo account's { email, password }.
export async function chromiumSite(world) {
  const require = createRequire(join(root, 'web/package.json'));
  const { chromium } = require('playwright-core');
  const { startFakeService } = await import(join(root, 'fake-service/src/server.mjs'));
  const site = await startFakeService({
    port: 0,
    host: 'localhost',
    tlsDir: join(world.dir, 'site-tls'),
    webRoot: join(root, 'web/build'),
  });
  const origin = `https://localhost:${site.port}`;
  process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0'; // the local service's test certificate, from node only
  const demo = await (await fetch(`${origin}/__control/accounts/demo`)).json();
  return { chromium, site, origin, demo };
}
