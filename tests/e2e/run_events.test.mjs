import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, copyFileSync, unlinkSync, rmSync } from 'node:fs';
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

const LAST_URL = 'https://localhost:8443/en/help/last';

// Resolves once the stand-in browser has written a whole line (the line `last`, when given).
async function untilLineWritten(file, last) {
  const whole = () => {
    try {
      const text = readFileSync(file, 'utf8');
      return text.endsWith('\n') && (!last || text.split('\n').includes(last));
    } catch {
      return false;
    }
  };
  for (const deadline = Date.now() + 30_000; !whole(); ) {
    if (Date.now() > deadline) throw new Error(`nothing opened${last ? ` up to ${last}` : ''} in 30 s`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A default browser for http(s) that writes each address it is asked to open to the file
// it returns.
function stubBrowser(home) {
  const opened = join(home, 'opened.txt');
  const stub = join(home, 'browser.sh');
  mkdirSync(join(home, 'config'), { recursive: true });
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  writeFileSync(stub, `#!/bin/sh\necho "$1" >> "${opened}"\n`);
  chmodSync(stub, 0o755);
  writeFileSync(
    join(home, 'data', 'applications', 'nuvra-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${stub} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`,
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=nuvra-test-browser.desktop\nx-scheme-handler/http=nuvra-test-browser.desktop\n',
  );
  return opened;
}

test('the opener hands allowed addresses to the default browser and nothing else', async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-opener-'));
  const opened = stubBrowser(home);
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
    // Every call has answered; the refused ones launched nothing, and the one browser
    // launched is done once its line is whole.
    await untilLineWritten(opened);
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

// A page whose first load flags a dictation (listening or not) and then reloads, or does
// not: every way to end the app must still end it, since no page listener can answer.
async function closeWithNoPageToAnswer(cases) {
  for (const c of cases) {
    const app = new DirectApp({
      script: `(async () => {
        const host = window.__NUVRA_HOST__;
        const boots = await ${note('boot')};
        if (boots > 1) return ${note('ready')};
        if (${c.listen}) await host.listen('window:close-requested', () => ${note('close-requested')});
        await host.invoke('dictation_set_active', { active: true });
        if (${c.reload}) location.reload(); else await ${note('ready')};
      })();`,
    });
    try {
      await app.waitForNote('ready');
      if (c.end === 'SIGTERM') {
        app.child.kill('SIGTERM');
      } else {
        app.pressKeys('ctrl+q');
      }
      // An abort says why on stderr (glibc's own fatal messages too, see DirectApp).
      assert.deepEqual(await app.exitWithin(10_000), { code: 0, signal: null }, `${c.name}\n${app.stderr.slice(-4000)}`);
      assert.deepEqual(
        app.notes().filter((n) => n === 'close-requested'),
        [],
        c.name,
      );
    } finally {
      await app.kill();
    }
  }
}

test('a close request no page can answer closes the window: after a reload, or with no listener', () =>
  closeWithNoPageToAnswer([
    { name: 'reloaded after listening with the flag set', reload: true, listen: true, end: 'SIGTERM' },
    { name: 'flag set, nobody listens', reload: false, listen: false, end: 'SIGTERM' },
  ]));

// Ctrl+Q comes while the reloaded page's first calls may still be running: the app must end
// with 0, not abort while it tears down what those calls use. A failure shows its stderr.
test('Ctrl+Q after a reload closes the window', () =>
  closeWithNoPageToAnswer([{ name: 'reloaded, then Ctrl+Q', reload: true, listen: true, end: 'ctrl+q' }]));

test('a crashed web process: its listeners and channels are gone, dictation ends, the page reloads', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-crash-'));
  const wav = join(dir, 'tone.wav');
  assert.equal(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '30', 'sine', '440']).status, 0);
  const app = new DirectApp({
    env: { NUVRA_AUDIO_INPUT: `synthetic:${wav}`, NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'info' },
    script: `(async () => {
      const host = window.__NUVRA_HOST__;
      const boots = await ${note('boot')};
      if (boots > 1) {
        // The new page can dictate at once: the old registration is not "busy".
        const channel = new host.Channel(() => {});
        try { await host.invoke('dictation_start', { captureId: 'second', deviceId: null, onPcm: channel }); await ${note('second started')}; }
        catch (e) { await host.invoke('plugin:nuvra-test|note', { text: 'second failed ' + e }); }
        await host.invoke('dictation_stop', { captureId: 'second' });
        return ${note('reloaded')};
      }
      await host.listen('window:close-requested', () => ${note('close-requested')});
      await host.invoke('dictation_set_active', { active: true });
      let frames = 0;
      const channel = new host.Channel(() => { frames += 1; if (frames === 5) ${note('frames')}; });
      await host.invoke('dictation_start', { captureId: 'first', deviceId: null, onPcm: channel });
    })();`,
  });
  try {
    await app.waitForNote('frames');
    const web = app.descendants('WebKitWebProces');
    assert.ok(web.length >= 1, 'a web process runs');
    for (const pid of web) process.kill(pid, 'SIGKILL');
    await app.waitForNote('reloaded');
    assert.ok(app.notes().includes('second started'), app.notes().join('\n'));
    assert.match(app.stderr, /the page's web process crashed; its channels and listeners are gone, reloading the page/);
    assert.match(app.stderr, /dictation native capture failed: capture_recipient_closed/);
    // The dead page's listener and flag hold nothing back.
    app.child.kill('SIGTERM');
    assert.deepEqual(await app.exitWithin(10_000), { code: 0, signal: null });
  } finally {
    await app.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a restart whose exec fails keeps this process the one instance', async () => {
  // A copy of the program that the test removes once it runs: exec of the path recorded at
  // start-up then fails.
  const home = mkdtempSync(join(tmpdir(), 'nuvra-restart-'));
  const copy = join(home, 'nuvra-desktop');
  copyFileSync(binary, copy);
  chmodSync(copy, 0o755);
  const app = new DirectApp({
    home,
    executable: copy,
    script: `(async () => {
      const host = window.__NUVRA_HOST__;
      await ${note('ready')};
      for (;;) {
        const status = await host.invoke('get_install_location_status', {});
        if (status.currentExe.endsWith(' (deleted)')) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      try { await host.invoke('plugin:process|restart', {}); } catch (e) { await host.invoke('plugin:nuvra-test|note', { text: 'restart: ' + e }); }
    })();`,
  });
  try {
    await app.waitForNote('ready');
    unlinkSync(copy);
    await app.waitForNote('restart: restart failed: No such file or directory');
    const second = spawnSync(binary, [], { env: app.env, encoding: 'utf8', timeout: 20_000 });
    assert.equal(second.status, 0, 'a further start hands over to the instance that stayed');
    assert.equal(await app.exitWithin(500), null, 'it keeps running');
  } finally {
    await app.kill();
  }
});

test('window.open goes to the browser inside the opener scope; anything else is refused and logged', async () => {
  const home = mkdtempSync(join(tmpdir(), 'nuvra-window-open-'));
  const opened = stubBrowser(home);
  const urls = ['https://localhost:8443/en/help/', 'https://evil.example/', '/dashboard', LAST_URL];
  const app = new DirectApp({
    home,
    env: { NUVRA_LOG: 'stderr', NUVRA_LOG_LEVEL: 'info' },
    // One window.open per click, as a page's own button would do it.
    script: `(async () => {
      const urls = ${JSON.stringify(urls)};
      let clicks = 0;
      window.addEventListener('click', (event) => {
        event.preventDefault();
        event.stopPropagation();
        const opened = window.open(urls[clicks], '_blank');
        clicks += 1;
        window.__NUVRA_HOST__.invoke('plugin:nuvra-test|note', { text: 'clicked ' + clicks + ' ' + (opened === null) });
      }, true);
      await ${note('ready')};
    })();`,
  });
  try {
    await app.waitForNote('ready');
    for (let i = 1; i < urls.length; i += 1) {
      app.click(300, 300);
      await app.waitForNote(`clicked ${i} true`);
    }
    // A last address in the scope, opened after the others: once its line is there, what the
    // earlier clicks launched has written its own.
    app.click(300, 300);
    await app.waitForNote(`clicked ${urls.length} true`);
    await untilLineWritten(opened, LAST_URL);
    assert.deepEqual(
      readFileSync(opened, 'utf8').trim().split('\n'),
      ['https://localhost:8443/en/help/', LAST_URL],
      app.stderr.slice(-3000),
    );
    assert.equal((app.stderr.match(/new-window request refused: outside the opener scope/g) || []).length, 2, app.stderr.slice(-2000));
  } finally {
    await app.kill();
  }
});
