// The real app against Chromium --app showing the same build served by the local service, side
// by side in one run (prints figures; asserts nothing, but a run that never gets there fails):
//   - start-up: process start -> the sign-in page usable, and -> the signed-in dashboard with
//     its data (monotonic clock, from each process's own start time in /proc);
//   - the navigation walk: five clicks through the workspace, each timed in the page from the
//     click (the pointer's release) to the first frame after the new page's content is there;
//   - idle private memory on the dashboard, once it has settled, of every process of each.
// Runs go in pairs, the app and Chromium in turn (which one goes first alternates), and every
// figure is printed with the load averages of its run.
// Run under a display: scripts/with-test-env node bench/side_by_side/run.mjs [pairs, default 3]
// It runs in a network namespace of its own (the local service takes the build's API port).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from '../../tests/e2e/lib/journey.mjs';
import { benchArgs, chromiumSite, inOwnNetwork, median, until } from '../lib/bench_run.mjs';
import {
  descendantNamed,
  loadText,
  memoryByRole,
  memoryOf,
  monotonicMs,
  processStartMonotonicMs,
  processTree,
  roleOf,
  settled,
} from '../lib/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = benchArgs();
const pairs = Number(args[0] || 3);
const SIGN_IN = '#login-email';
const DASHBOARD = '[data-page="/(app)/dashboard"] [data-testid="dashboard-recent"] [data-session]';
// The walk: what is clicked, and what shows that the page it opens is there.
const WALK = [
  ['patients', '[data-nav="/patients"]', '[data-page="/(app)/patients"] [data-patient]'],
  ['a record', '[data-patient] td:nth-child(3)', '[data-page="/(app)/patients/[id]"] [data-testid="report-panel"] [data-report-section]'],
  ['sessions', '[data-nav="/sessions"]', '[data-page="/(app)/sessions"] [data-session]'],
  ['settings', '[data-nav="/settings"]', '[data-page="/(app)/settings"]'],
  ['dashboard', '[data-nav="/dashboard"]', DASHBOARD],
];
// In the page: resolves, after the next trusted click, the ms from the click to `selector`
// matching (there) and to the first frame drawn after that (drawn). (From the click, not the press: a driver's press and release
// are apart by however long the driver takes between them.)
const ARM = `window.__walk = new Promise((resolve) => {
  const selector = arguments[0];
  const onClick = (click) => {
    if (!click.isTrusted) return;
    removeEventListener('click', onClick, true);
    const at = click.timeStamp;
    const check = () => {
      if (!document.querySelector(selector)) return false;
      const there = performance.now() - at;
      requestAnimationFrame(() => setTimeout(() => resolve({ there, drawn: performance.now() - at })));
      return true;
    };
    if (check()) return;
    const seen = new MutationObserver(() => check() && seen.disconnect());
    seen.observe(document, { subtree: true, childList: true, attributes: true });
  };
  addEventListener('click', onClick, true);
});`;

await inOwnNetwork(import.meta.url, { timeoutMs: pairs * 300_000 + 120_000 });

const sum = (values) => values.reduce((s, v) => s + v, 0);

// { app: { signIn: [{ ms, load }], … }, chromium: { … } }
const figures = { app: {}, chromium: {} };
const note = (who, what, value) => (figures[who][what] ??= []).push({ value, load: loadText() });

let failure = null;
await inJourneyWorld('side-by-side-bench', async (world) => {
  try {
    const { chromium, site, origin, demo } = await chromiumSite(world);
    const profiles = mkdtempSync(join(tmpdir(), 'nuvra-side-by-side-'));
    const keepCookies = async (context) => {
      const cookies = await context.cookies(origin);
      await context.addCookies(cookies.map((c) => ({ ...c, expires: Math.floor(Date.now() / 1000) + 86_400 })));
    };

    // The app: started on its one home (signed out first, signed in once after the sign-in runs).
    const app = {
      async start(selector) {
        const running = await world.start();
        const pid = processTree(running.driver.pid).find((p) => roleOf(p.name) === 'app')?.pid;
        const started = processStartMonotonicMs(pid);
        const seen = await until(() => running.script(`return document.querySelector(${JSON.stringify(selector)}) !== null;`), selector);
        return { ms: seen - started, running };
      },
      stop: (running) => running.stop(),
      async step(running, link, ready) {
        await running.script(ARM + ' return true;', ready);
        await running.click(link);
        return running.script('return await window.__walk;');
      },
      memoryKb: (running) => sum(Object.values(memoryByRole(running.driver.pid)).map((r) => r.private)),
      root: (running) => running.driver.pid,
    };
    // Chromium --app on a profile of its own per flavour (warm after the first run, as the app's home).
    const chromiumApp = {
      async start(selector, profile = 'signed-out') {
        const context = await chromium.launchPersistentContext(join(profiles, profile), {
          executablePath: '/usr/bin/chromium',
          headless: false,
          viewport: null,
          ignoreHTTPSErrors: true,
          args: ['--no-sandbox', '--ignore-certificate-errors', '--window-size=1280,800', `--app=${origin}/`],
        });
        const main = descendantNamed(process.pid, 'chromium');
        if (!main) throw new Error('no Chromium process under this one');
        const started = processStartMonotonicMs(main?.pid);
        const page = context.pages()[0] ?? (await context.waitForEvent('page'));
        try {
          await page.waitForSelector(selector, { timeout: 60_000, state: 'attached' });
        } catch (error) {
          const shows = await page
            .evaluate(() => `${location.href}: ${document.body?.innerText.replace(/\s+/g, ' ').slice(0, 300)}`)
            .catch((e) => e.message);
          await context.close();
          throw new Error(`Chromium (${profile}) never showed ${selector}; it shows ${shows}`);
        }
        return { ms: monotonicMs() - started, running: { context, page, pid: main.pid } };
      },
      // The service sets its session cookie again as the page works, for the browser's session
      // only: kept past the browser's close, so the next run starts signed in.
      async stop(running) {
        await keepCookies(running.context);
        await running.context.close();
      },
      async step(running, link, ready) {
        await running.page.evaluate(`(() => { const arguments = [${JSON.stringify(ready)}]; ${ARM} })()`);
        await running.page.click(link);
        return running.page.evaluate('window.__walk');
      },
      memoryKb: (running) => sum(processTree(running.pid).map((p) => memoryOf(p.pid)?.private ?? 0)),
      root: (running) => running.pid,
    };

    const order = (i) =>
      i % 2 === 0
        ? [
            ['app', app],
            ['chromium', chromiumApp],
          ]
        : [
            ['chromium', chromiumApp],
            ['app', app],
          ];
    for (let i = 0; i < pairs; i++)
      for (const [who, side] of order(i)) {
        const { ms, running } = await side.start(SIGN_IN);
        note(who, 'signIn', ms);
        if (who === 'app' && i === pairs - 1) await signInWithPassword(running, world.service.demo);
        await side.stop(running);
      }
    // Chromium's signed-in profile: signed in once, right before its runs (as the app is).
    {
      const { running } = await chromiumApp.start(SIGN_IN, 'signed-in');
      await running.page.fill('#login-email', demo.email);
      await running.page.fill('#login-password', demo.password);
      await running.page.click('form button[type="submit"]');
      await running.page.waitForSelector(DASHBOARD, { timeout: 60_000, state: 'attached' });
      await chromiumApp.stop(running);
    }
    for (let i = 0; i < pairs; i++)
      for (const [who, side] of order(i)) {
        const { ms, running } = await side.start(DASHBOARD, 'signed-in');
        note(who, 'dashboard', ms);
        try {
          await settled(side.root(running), { quietPercent: 2, timeoutMs: 30_000 });
          const steps = [];
          for (const [, link, ready] of WALK) steps.push(await side.step(running, link, ready));
          note(who, 'walk', sum(steps.map((s) => s.drawn)));
          note(who, 'walkSteps', steps.map((s) => Math.round(s.drawn)).join('/'));
          note(who, 'walkThere', steps.map((s) => Math.round(s.there)).join('/'));
          await settled(side.root(running), { quietPercent: 1, timeoutMs: 30_000 });
          note(who, 'memory', side.memoryKb(running) / 1024);
        } finally {
          await side.stop(running);
        }
      }
    await site.close?.();
    rmSync(profiles, { recursive: true, force: true });
  } catch (error) {
    failure = error;
  }
});
if (failure) {
  console.error(`side-by-side bench: not a valid run: ${failure.message}`);
  process.exit(1);
}
const runs = (who, what, unit) =>
  figures[who][what].map((f) => `${typeof f.value === 'number' ? f.value.toFixed(0) : f.value}${unit} (${f.load})`).join('; ');
for (const [what, key, goal, unit] of [
  ['process start -> sign-in page usable', 'signIn', 0.9, ' ms'],
  ['process start -> signed-in dashboard with its data', 'dashboard', 0.8, ' ms'],
  ['navigation walk, 5 clicks -> content drawn, summed', 'walk', 0.75, ' ms'],
  ['idle private memory on the dashboard, every process', 'memory', 1.0, ' MB'],
]) {
  const a = median(figures.app[key].map((f) => f.value));
  const c = median(figures.chromium[key].map((f) => f.value));
  console.log(
    `${what}: app median ${a.toFixed(0)}${unit}, Chromium --app ${c.toFixed(0)}${unit}, ratio ${(a / c).toFixed(2)}x (goal <= ${goal}x; ${pairs} pairs)`,
  );
  console.log(`  app runs: ${runs('app', key, unit)}`);
  console.log(`  Chromium runs: ${runs('chromium', key, unit)}`);
}
console.log(
  `  walk steps (ms, ${WALK.map((w) => w[0]).join('/')}): app ${runs('app', 'walkSteps', '')}; Chromium ${runs('chromium', 'walkSteps', '')}`,
);
console.log(
  `  of which the content was in the page after (ms): app ${runs('app', 'walkThere', '')}; Chromium ${runs('chromium', 'walkThere', '')}`,
);
