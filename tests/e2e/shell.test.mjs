import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App, binary } from './lib/app.mjs';

test('the window "main" opens at 1280 x 800 on the app origin and its page runs', async () => {
  const app = await App.start();
  try {
    const page = await app.script('return { href: location.href, title: document.title, host: typeof window.__NUVRA_HOST__ };');
    assert.equal(page.href.startsWith('nuvra://localhost/'), true);
    assert.equal(page.host, 'object');
    // The front end marks its first rendered screen; the watchdog would fire at 12000 ms.
    const ready = await app.script(`
      for (let i = 0; i < 100 && performance.getEntriesByName('nuvra-boot-ready').length === 0; i++)
        await new Promise((r) => setTimeout(r, 100));
      const mark = performance.getEntriesByName('nuvra-boot-ready')[0];
      return mark ? mark.startTime : null;`);
    assert.ok(ready !== null && ready < 12000, `boot ready at ${ready} ms`);
    console.log(`boot page ready mark at ${Math.round(ready)} ms (watchdog at 12000 ms)`);
    const rect = await app.windowRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 800);
  } finally {
    await app.stop();
  }
});

test('the page wire answers unknown names with the not-found text', async () => {
  const app = await App.start();
  try {
    const cases = ['dictation_stoP', 'dictation_stop ', 'dictation_sto', 'x'.repeat(16)];
    for (const name of cases) {
      const r = await app.invoke(name, {});
      assert.deepEqual(r, { err: `Command ${name} not found` }, name);
    }
  } finally {
    await app.stop();
  }
});

test('the window host object cannot be replaced by the page', async () => {
  const app = await App.start();
  try {
    const r = await app.script(`
      const before = window.__NUVRA_HOST__;
      try { window.__NUVRA_HOST__ = {}; } catch {}
      try { before.invoke = null; } catch {}
      return { same: window.__NUVRA_HOST__ === before, frozen: Object.isFrozen(before), invoke: typeof before.invoke };`);
    assert.deepEqual(r, { same: true, frozen: true, invoke: 'function' });
  } finally {
    await app.stop();
  }
});

test('a start without a display fails with status 101 and says why', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(binary, [], { env, encoding: 'utf8', timeout: 20_000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /cannot open display/);
});

test('a start with an invalid configuration fails with status 101 before any window', () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-conf-'));
  try {
    const file = join(dir, 'override.json');
    writeFileSync(file, JSON.stringify({ version: '0.5' }));
    const r = spawnSync(binary, [], {
      env: { ...process.env, NUVRA_TEST_CONFIG_OVERRIDE: file, XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data') },
      encoding: 'utf8',
      timeout: 20_000,
    });
    assert.equal(r.status, 101);
    assert.match(r.stderr, /invalid application configuration: version "0\.5" is not MAJOR\.MINOR\.PATCH/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The app's log line that says how its view paints, from a start with `env`.
function renderingChoice(env) {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-rendering-'));
  const child = spawn(binary, [], {
    env: { ...process.env, NUVRA_LOG: 'stderr', XDG_RUNTIME_DIR: dir, XDG_DATA_HOME: join(dir, 'data'), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return new Promise((res, rej) => {
    let log = '';
    const done = (error, line) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      child.once('exit', () => {
        rmSync(dir, { recursive: true, force: true });
        error ? rej(error) : res(line);
      });
    };
    const timer = setTimeout(() => done(new Error(`no rendering line after 30 s; the log: ${log}`)), 30_000);
    child.stderr.on('data', (d) => {
      log += d;
      const line = log.match(/Web view rendering: .*/)?.[0];
      if (line) done(null, line);
    });
  });
}

test('the view paints by the machine’s GL, logged once at start; NUVRA_WEBVIEW_COMPOSITING forces either', async () => {
  const cases = [
    ['forced off', { NUVRA_WEBVIEW_COMPOSITING: '0' }, /^Web view rendering: without GL compositing \(NUVRA_WEBVIEW_COMPOSITING=0\)\.$/],
    ['forced on', { NUVRA_WEBVIEW_COMPOSITING: '1' }, /^Web view rendering: with GL compositing \(NUVRA_WEBVIEW_COMPOSITING=1\)\.$/],
    // Without a graphics device (as under CI's Xvfb) GL can only be a software renderer.
    [
      'by the machine',
      { NUVRA_WEBVIEW_COMPOSITING: '' },
      existsSync('/dev/dri')
        ? /^Web view rendering: (with GL compositing \(hardware|without GL compositing \((software GL|no GL))/
        : /^Web view rendering: without GL compositing \((software GL|no GL)/,
    ],
  ];
  for (const [name, env, expected] of cases) assert.match(await renderingChoice(env), expected, name);
});
