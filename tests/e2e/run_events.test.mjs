import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary } from './lib/app.mjs';
import { DirectApp, note } from './lib/direct.mjs';

test('an exit the page asks for with a code ends the process with that code', async () => {
  const app = new DirectApp({ script: `window.__NUVRA_HOST__.invoke('plugin:process|exit', { code: 3 });` });
  try {
    assert.deepEqual(await app.exitWithin(20_000), { code: 3, signal: null });
  } finally {
    await app.kill();
  }
});

test('SIGTERM ends the app while no dictation is active', async () => {
  const app = new DirectApp({ script: `${note('ready')};` });
  try {
    await app.waitForNote('ready');
    app.child.kill('SIGTERM');
    assert.deepEqual(await app.exitWithin(10_000), { code: 0, signal: null });
  } finally {
    await app.kill();
  }
});

test('SIGTERM during a dictation is held back and the page gets one close request', async () => {
  const app = new DirectApp({
    script: `(async () => {
      await window.__NUVRA_HOST__.listen('window:close-requested', () => ${note('close-requested')});
      await window.__NUVRA_HOST__.invoke('dictation_set_active', { active: true });
      await ${note('ready')};
    })();`,
  });
  try {
    await app.waitForNote('ready');
    app.child.kill('SIGTERM');
    await app.waitForNote('close-requested');
    assert.equal(await app.exitWithin(1500), null, 'still running');
    assert.equal(app.notes().filter((n) => n === 'close-requested').length, 1);
  } finally {
    await app.kill();
  }
});

test('a stale hand-over socket left by a crash does not keep the next start from running', async () => {
  // A socket file with no listener behind it, as a killed instance leaves it.
  const home = mkdtempSync(join(tmpdir(), 'nuvra-stale-'));
  const sock = join(home, 'app_mynuvra_desktop_si.sock');
  const py = spawnSync('python3', ['-c', `import socket; s=socket.socket(socket.AF_UNIX); s.bind(${JSON.stringify(sock)})`]);
  assert.equal(py.status, 0);
  assert.ok(existsSync(sock));
  const next = new DirectApp({ script: `${note('ready')};`, home });
  try {
    await next.waitForNote('ready');
  } finally {
    await next.kill();
  }
});

test('restart replaces the process and leaves exactly one instance', async () => {
  const app = new DirectApp({
    script: `(async () => {
      const boots = await ${note('boot')};
      if (boots === 1) window.__NUVRA_HOST__.invoke('plugin:process|restart', {});
      else ${note('restarted')};
    })();`,
  });
  try {
    await app.waitForNote('restarted', 30_000);
    const second = spawnSync(binary, [], { env: app.env, encoding: 'utf8', timeout: 20_000 });
    assert.equal(second.status, 0, 'a further start hands over to the restarted instance');
    assert.equal(await app.exitWithin(500), null, 'the restarted instance keeps running');
  } finally {
    await app.kill();
  }
});

test('the opener hands allowed addresses to the default browser and nothing else', async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-opener-'));
  const opened = join(home, 'opened.txt');
  const stub = join(home, 'browser.sh');
  mkdirSync(join(home, 'config'), { recursive: true });
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  writeFileSync(stub, `#!/bin/sh\necho "$1" >> "${opened}"\n`);
  chmodSync(stub, 0o755);
  writeFileSync(join(home, 'data', 'applications', 'nuvra-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${stub} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
  writeFileSync(join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=nuvra-test-browser.desktop\nx-scheme-handler/http=nuvra-test-browser.desktop\n');
  const app = new DirectApp({
    home,
    script: `(async () => {
      const host = window.__NUVRA_HOST__;
      const results = [];
      for (const url of ['https://localhost:8443/en/help/', 'https://evil.example/.localhost:8443/', 'https://user@localhost:8443/x']) {
        try { await host.invoke('plugin:opener|open_url', { url }); results.push('opened'); } catch (e) { results.push(String(e)); }
      }
      await window.__NUVRA_HOST__.invoke('plugin:nuvra-test|note', { text: 'results ' + JSON.stringify(results) });
      await ${note('done')};
    })();`,
  });
  try {
    await app.waitForNote('done');
    const deadline = Date.now() + 5000;
    while (!existsSync(opened) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n'), ['https://localhost:8443/en/help/']);
    const results = app.notes().find((n) => n.startsWith('results '));
    const list = JSON.parse(results.slice('results '.length));
    assert.equal(list[0], 'opened');
    assert.match(list[1], /^Not allowed to open url /);
    assert.match(list[2], /^Not allowed to open url /);
  } finally {
    await app.kill();
  }
});
