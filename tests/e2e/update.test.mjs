// The signed self-update of the real program under Xvfb: a copy of the app running as
// version N (0.5.1, through the test configuration override) is pointed at the fake
// service's release host offering N+1 (0.5.2, this build's own executable, packaged by
// scripts/package-update and signed with a minisign key made here). The upgrade page
// downloads with progress, the updater installs over the copy, and the restart brings up
// N+1 in the same process slot with the same data folder. A tampered archive is refused:
// the failure notice shows and N keeps running, its file untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary } from './lib/app.mjs';
import { DirectApp } from './lib/direct.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { control, startService } from './lib/service.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const NEXT = '0.5.2';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

// A release folder: the key, the archive of this build's executable, its signature, latest.json.
function makeRelease(dir, port, { tamper = false } = {}) {
  mkdirSync(join(dir, 'keys'), { recursive: true });
  const pub = join(dir, 'keys', 'test.pub');
  const sec = join(dir, 'keys', 'test.key');
  run('minisign', ['-G', '-f', '-W', '-p', pub, '-s', sec]);
  const stage = join(dir, 'stage');
  mkdirSync(stage, { recursive: true });
  copyFileSync(binary, join(stage, 'nuvra-desktop'));
  spawnSync('chmod', ['0755', join(stage, 'nuvra-desktop')]);
  const built = run(join(root, 'scripts/package-update'), [join(stage, 'nuvra-desktop')]);
  const releases = join(dir, 'releases');
  mkdirSync(releases, { recursive: true });
  const name = `nuvra-desktop_${NEXT}_linux-x86_64.tar.gz`;
  renameSync(built, join(releases, name));
  const archive = join(releases, name);
  run('minisign', ['-S', '-s', sec, '-m', archive, '-x', `${archive}.sig`, '-t', `nuvra-desktop ${NEXT} linux-x86_64`]);
  if (tamper) {
    const bytes = readFileSync(archive);
    bytes[Math.floor(bytes.length / 2)] ^= 0x20;
    writeFileSync(archive, bytes);
  }
  const signature = readFileSync(`${archive}.sig`).toString('base64');
  writeFileSync(
    join(releases, 'latest.json'),
    JSON.stringify({
      version: NEXT,
      notes: 'Test release.',
      pub_date: '2026-12-16T08:00:00Z',
      platforms: { 'linux-x86_64': { url: `https://localhost:${port}/desktop/releases/${name}`, signature } },
    }),
  );
  return { releases, pubkey: readFileSync(pub).toString('base64') };
}

// Version N runs the upgrade page and presses "Install update", noting what the button says;
// any other version notes itself and the marker N left in local storage.
const PAGE_SCRIPT = `(async () => {
  const host = window.__NUVRA_HOST__;
  const say = (text) => host.invoke('plugin:nuvra-test|note', { text });
  const version = await host.invoke('plugin:app|version');
  if (version !== '0.5.1') {
    await say('running ' + version + ' marker=' + localStorage.getItem('nuvra-e2e-marker'));
    return;
  }
  if (location.pathname !== '/desktop-upgrade') {
    localStorage.setItem('nuvra-e2e-marker', 'kept-across-update');
    await say('running 0.5.1');
    location.href = '/desktop-upgrade';
    return;
  }
  let button = null;
  for (let i = 0; i < 600 && !(button = document.querySelector('[data-testid="upgrade-install"]')); i++) await new Promise((r) => setTimeout(r, 50));
  if (!button) return say('no install button');
  const seen = new Set();
  const watch = () => {
    const text = button.textContent.replace(/\\s+/g, ' ').trim();
    if (!seen.has(text)) { seen.add(text); say('button: ' + text); }
    if (document.querySelector('[data-notice="check-failed"]') && !seen.has('check-failed')) { seen.add('check-failed'); say('check-failed shown'); }
  };
  new MutationObserver(watch).observe(document.body, { subtree: true, childList: true, characterData: true });
  await say('on upgrade page');
  button.click();
})();`;

async function startOld(t, { tamper }) {
  const work = mkdtempSync(join(tmpdir(), 'nuvra-update-e2e-'));
  const tls = join(work, 'tls');
  const service = await startService(tls);
  t.after(() => {
    service.child.kill();
    rmSync(work, { recursive: true, force: true });
  });
  const { releases, pubkey } = makeRelease(work, service.port, { tamper });
  // Paced, so the page shows the download in steps.
  await control(service, 'PUT', 'releases', { dir: releases, bytesPerSecond: 40_000_000 });
  const appDir = join(work, 'app');
  mkdirSync(appDir);
  const executable = join(appDir, 'nuvra-desktop');
  // N's file differs from the release's: the same program with bytes appended (ELF ignores them).
  writeFileSync(executable, Buffer.concat([readFileSync(binary), Buffer.from('\nversion N of the update test\n')]));
  // N is told it is 0.5.1 by the override, which is rewritten without the version once N
  // has read it (the restarted process reads it again).
  spawnSync('chmod', ['0755', executable]);
  const override = join(work, 'override.json');
  const updater = { endpoints: [`https://localhost:${service.port}/desktop/releases/latest.json`], pubkey };
  writeFileSync(override, JSON.stringify({ version: '0.5.1', updater }));
  const app = new DirectApp({
    script: PAGE_SCRIPT,
    executable,
    env: { NUVRA_TEST_CONFIG_OVERRIDE: override, NUVRA_TEST_CA_FILE: service.ca, NUVRA_LOG: 'stderr' },
  });
  t.after(() => app.kill());
  await app.waitForNote('running 0.5.1', 60_000);
  writeFileSync(override, JSON.stringify({ updater }));
  return { app, executable, service };
}

// The app's own processes (not its web and network processes).
const appProcesses = (app) =>
  processesWith(`NUVRA_E2E_HOME=${app.home}`).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'nuvra-desktop';
    } catch {
      return false;
    }
  });

test('an update is downloaded with progress, installed over the executable and restarted into', async (t) => {
  const { app, executable } = await startOld(t, { tamper: false });
  const original = readFileSync(binary);
  await app.waitForNote('on upgrade page', 60_000);
  const restartLine = () => /restarting: /.test(app.stderr);
  const deadline = Date.now() + 120_000;
  while (!restartLine() && Date.now() < deadline && app.child.exitCode === null) await new Promise((r) => setTimeout(r, 20));
  assert.ok(restartLine(), `no restart; stderr:\n${app.stderr.slice(-3000)}`);
  const restartedAt = Date.now();
  await app.waitForNote(`running ${NEXT} marker=kept-across-update`, 60_000);
  console.log(`restart request to the new window's page: ${Date.now() - restartedAt} ms`);
  const notes = app.notes();
  assert.ok(
    notes.some((n) => /^button: Downloading… \d+%$/.test(n)),
    `no progress shown: ${notes.join(' | ')}`,
  );
  assert.ok(notes.includes('button: Installing…'), notes.join(' | '));
  assert.ok(readFileSync(executable).equals(original), 'the executable is not the new release');
  assert.equal(app.child.exitCode, null, 'the app is not running');
  assert.deepEqual(appProcesses(app), [app.child.pid], 'exactly one instance, in the same process');
  // The new instance holds the single-instance lock: a second start hands over and exits 0.
  const second = spawnSync(executable, [], { env: app.env, timeout: 30_000 });
  assert.equal(second.status, 0);
  assert.deepEqual(appProcesses(app), [app.child.pid]);
});

test('a tampered archive is refused: the failure notice shows and version N keeps running untouched', async (t) => {
  const { app, executable } = await startOld(t, { tamper: true });
  const before = readFileSync(executable);
  await app.waitForNote('check-failed shown', 90_000);
  assert.match(app.stderr, /signature does not match the downloaded archive/);
  assert.doesNotMatch(app.stderr, /restarting: /);
  assert.equal(app.child.exitCode, null, 'N stopped');
  assert.ok(readFileSync(executable).equals(before), 'the executable changed');
  assert.deepEqual(readFileSync(executable).length, before.length);
  assert.ok(!app.notes().some((n) => n.startsWith(`running ${NEXT}`)));
});
