// Start-up to a usable page (prints figures; asserts nothing, but a run that never gets there
// fails): from the start of the process to the sign-in page usable (its form on screen), and
// to the signed-in dashboard with its data, in the real app and in Chromium showing the same
// build from the local service, the app and Chromium in turn, run after run. Times run on the
// monotonic clock from the process's own start (the kernel's time stamp in /proc, for the app
// and for Chromium) to the moment the page shows the element.
// The ratio moves with the machine's load, so the load averages and every run's figure are
// printed with it, and the app's time is
// split at its first page's navigation start: before it the processes start, after it the page.
// Run under a display: scripts/with-test-env node bench/startup/page_usable.mjs [runs, default 5]
// It runs in a network namespace of its own (the local service takes the build's API port).
import { availableParallelism, loadavg } from 'node:os';
import { App } from '../../tests/e2e/lib/app.mjs';
import { inJourneyWorld, signInWithPassword } from '../../tests/e2e/lib/journey.mjs';
import { benchArgs, chromiumSite, inOwnNetwork, median, until } from '../lib/bench_run.mjs';
import { descendantNamed, monotonicMs, processStartMonotonicMs, processTree, roleOf } from '../lib/processes.mjs';

const args = benchArgs();
const runs = Number(args[0] || 5);
const SIGN_IN = '#login-email';
const DASHBOARD = '[data-testid="dashboard-recent"]';

await inOwnNetwork(import.meta.url, { timeoutMs: runs * 120_000 + 60_000 });

// Times are on the monotonic clock: a process's start is the kernel's own time stamp for it
// (/proc/<pid>/stat, in clock ticks after boot), not the boot's wall-clock second.

const figures = { app: { signIn: [], dashboard: [] }, chromium: { signIn: [], dashboard: [] } };
// Process start -> the navigation start of the document that showed the element, per app run.
const navigation = { signIn: [], dashboard: [] };
const loadAtStart = loadavg();
let failure = null;
await inJourneyWorld('startup-bench', async (world) => {
  try {
    // The app: signed out first, then signed in once so the next starts find the session.
    async function appRun(selector) {
      const app = await world.start();
      try {
        const own = await until(async () => processTree(app.driver.pid).some((p) => roleOf(p.name) === 'app'), 'the app process');
        void own;
        const started = processStartMonotonicMs(processTree(app.driver.pid).find((p) => roleOf(p.name) === 'app').pid);
        const seen = await until(() => app.script(`return document.querySelector(${JSON.stringify(selector)}) !== null;`), selector);
        // The page's time origin is wall-clock time: taken to the monotonic clock here.
        const origin = (await app.script('return performance.timeOrigin;')) - (Date.now() - monotonicMs());
        return { app, ms: Math.round(seen - started), navigationMs: Math.round(origin - started) };
      } catch (error) {
        await app.stop();
        throw error;
      }
    }
    // Chromium, the same build served by a local service of its own (the browser flavour
    // talks to its own origin).
    const { chromium, site, origin, demo } = await chromiumSite(world);
    async function chromiumRun(selector, signedIn) {
      const launched = monotonicMs();
      const browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: false,
        args: ['--no-sandbox', '--ignore-certificate-errors'],
      });
      // From its process's start, as the app's (the launch spawns it at once).
      const started = processStartMonotonicMs(descendantNamed(process.pid, 'chromium')?.pid) ?? launched;
      try {
        const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
        if (signedIn) await context.addCookies(signedIn);
        const page = await context.newPage();
        await page.goto(`${origin}/`, { waitUntil: 'commit' });
        await page.waitForSelector(selector, { timeout: 60_000, state: 'attached' });
        const ms = Math.round(monotonicMs() - started);
        return { ms, cookies: await context.cookies(origin), page };
      } finally {
        await browser.close();
      }
    }
    // Run after run, the app then Chromium, so that both see the machine's load alike.
    for (let i = 0; i < runs; i++) {
      const { app, ms, navigationMs } = await appRun(SIGN_IN);
      figures.app.signIn.push(ms);
      navigation.signIn.push(navigationMs);
      if (i === runs - 1) await signInWithPassword(app, world.service.demo);
      await app.stop();
      figures.chromium.signIn.push((await chromiumRun(SIGN_IN)).ms);
    }
    // A browser signed in once; its session cookie then opens the dashboard in the next runs.
    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: false,
      args: ['--no-sandbox', '--ignore-certificate-errors'],
    });
    let cookies;
    try {
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      const page = await context.newPage();
      await page.goto(`${origin}/auth/login`);
      await page.fill('#login-email', demo.email);
      await page.fill('#login-password', demo.password);
      await page.click('form button[type="submit"]');
      await page.waitForSelector(DASHBOARD, { timeout: 60_000, state: 'attached' });
      cookies = await context.cookies(origin);
    } finally {
      await browser.close();
    }
    for (let i = 0; i < runs; i++) {
      const { app, ms, navigationMs } = await appRun(DASHBOARD);
      figures.app.dashboard.push(ms);
      navigation.dashboard.push(navigationMs);
      await app.stop();
      figures.chromium.dashboard.push((await chromiumRun(DASHBOARD, cookies)).ms);
    }
    await site.close?.();
  } catch (error) {
    failure = error;
  }
});
if (failure) {
  console.error(`start-up bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
const line = (what, key) => {
  const app = median(figures.app[key]);
  const browser = median(figures.chromium[key]);
  console.log(
    `process start -> ${what}: app median ${app} ms, Chromium showing the same build ${browser} ms, ratio ${(app / browser).toFixed(2)}x ` +
      `(${runs} runs each; keep below 1x)`,
  );
};
line('sign-in page usable', 'signIn');
line('signed-in dashboard with its data', 'dashboard');
for (const [what, key] of [
  ['sign-in page', 'signIn'],
  ['dashboard', 'dashboard'],
]) {
  console.log(
    `  app, ${what}: process start -> first page's navigation start median ${median(navigation[key])} ms; ` +
      `runs ${figures.app[key].join(' ')} ms; Chromium's runs ${figures.chromium[key].join(' ')} ms`,
  );
}
const loads = (l) => l.map((v) => v.toFixed(1)).join(' ');
console.log(`load average (1, 5, 15 min) at start ${loads(loadAtStart)}, at end ${loads(loadavg())} on ${availableParallelism()} cores`);
