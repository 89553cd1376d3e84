import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App } from './lib/app.mjs';
import { processesWith } from './lib/leftovers.mjs';
import {
  answerWithPath,
  keys,
  panelProcesses,
  visibleWindows,
  waitForNewWindow,
  waitForPanelProcess,
  waitForPanelReady,
} from './lib/save_panel.mjs';

const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), '../document_export/fixtures');

// Every visible window of the app's processes (the app, its web processes).
const windowsOf = (app) => processesWith(`NUVRA_E2E_HOME=${app.home}`).flatMap((pid) => visibleWindows(pid));

// Starts the save in the page without waiting for it; `finished(app)` then waits for it. A
// title goes as the page sends it, percent-encoded.
const startSave = (app, bytes, name, title = null) =>
  app.script(
    `
  const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
  const headers = { 'X-Export-Filename': arguments[1] };
  if (arguments[2] !== null) headers['X-Export-Panel-Title'] = encodeURIComponent(arguments[2]);
  window.__save = window.__NUVRA_HOST__.invoke('save_export_document', bytes, { headers })
    .then((value) => ({ value }), (error) => ({ error }));
  return true;`,
    bytes.toString('base64'),
    name,
    title,
  );
const windowName = (id) => spawnSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).stdout.trim();
const finished = (app) => app.script('return await window.__save;');

test('a document saved from the page through the real save panel lands byte for byte', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-export-e2e-'));
  const app = await App.start();
  try {
    const pdf = readFileSync(join(fixtures, 'note.pdf'));
    const target = join(dir, 'saved-notes.pdf');
    const before = windowsOf(app);
    await startSave(app, pdf, 'nuvra-session-notes.pdf', 'Save the export');
    const panel = await waitForNewWindow(() => windowsOf(app), before);
    assert.equal(windowName(panel), 'Save the export', "the panel is titled in the page's words");
    // A dialog of the app's window, across the two processes: the window manager keeps it above.
    const transientFor = spawnSync('xprop', ['-id', panel, 'WM_TRANSIENT_FOR'], { encoding: 'utf8' }).stdout;
    assert.equal(Number(transientFor.match(/window id # (0x[0-9a-f]+)/)?.[1]), Number(app.windowId()), transientFor);
    // NUVRA_E2E_SHOT=<file.png> keeps a picture of the open panel for a human look.
    if (process.env.NUVRA_E2E_SHOT) {
      // Drawn once its process has settled.
      await waitForPanelReady(app.home);
      spawnSync('import', ['-window', 'root', process.env.NUVRA_E2E_SHOT]);
    }
    answerWithPath(panel, target);
    assert.deepEqual(await finished(app), { value: true });
    assert.ok(readFileSync(target).equals(pdf), 'the saved file is the document');

    // Escape cancels: false, and nothing is written.
    await startSave(app, pdf, 'nuvra-again.pdf', 'Enregistrer l’export');
    const second = await waitForNewWindow(() => windowsOf(app), before);
    assert.equal(windowName(second), 'Enregistrer l’export');
    keys(second, 'Escape');
    assert.deepEqual(await finished(app), { value: false });
    assert.equal(existsSync(join(dir, 'nuvra-again.pdf')), false);

    // Saving over the file asks first; replacing it writes the new document.
    const docx = readFileSync(join(fixtures, 'note.docx'));
    const word = join(dir, 'saved-notes.docx');
    writeFileSync(word, 'an older export');
    await startSave(app, docx, 'nuvra-session-notes.docx');
    const third = await waitForNewWindow(() => windowsOf(app), before);
    answerWithPath(third, word);
    const confirm = await waitForNewWindow(() => windowsOf(app), [...before, third]);
    keys(confirm, 'Return');
    assert.deepEqual(await finished(app), { value: true });
    assert.ok(readFileSync(word).equals(docx), 'the old file was replaced');

    // Refused before any panel shows; a body over the limit is refused by its size, even
    // past what any call may send (the host stops reading at the limit).
    await startSave(app, docx, 'nuvra-wrong.pdf');
    assert.deepEqual(await finished(app), { error: 'Unsupported document export' });
    const oversized = await app.script(`
      const out = [];
      for (const size of [25 * 1024 * 1024 + 1, 64 * 1024 * 1024 + 1]) {
        const body = new Uint8Array(size);
        body.set([0x25, 0x50, 0x44, 0x46, 0x2d]);
        try { out.push(await window.__NUVRA_HOST__.invoke('save_export_document', body, { headers: { 'X-Export-Filename': 'nuvra-big.pdf' } })); }
        catch (e) { out.push(e); }
      }
      return out;`);
    assert.deepEqual(oversized, ['Invalid document export', 'Invalid document export']);
    assert.deepEqual(
      windowsOf(app).filter((id) => !before.includes(id)),
      [],
    );
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// How many bytes wait unread in the standard input of `pid` (a pipe): read through a reader
// of its own on the same pipe, which takes nothing out.
const unreadInput = (pid) => {
  const r = spawnSync(
    'python3',
    [
      '-c',
      `import fcntl, struct, sys, termios
with open(sys.argv[1], 'rb', buffering=0) as pipe:
    print(struct.unpack('i', fcntl.ioctl(pipe, termios.FIONREAD, b'\\0' * 4))[0])`,
      `/proc/${pid}/fd/0`,
    ],
    { encoding: 'utf8', timeout: 10_000 },
  );
  if (r.status !== 0) throw new Error(`reading the input of ${pid}: ${r.stderr}`);
  return Number(r.stdout.trim());
};
const parentOf = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
};
// Running, not ended (an ended child the app did not reap before it ended stays a zombie).
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return !['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0]);
  } catch {
    return false;
  }
};
async function until(what, check, timeoutMs = 30_000) {
  for (const deadline = Date.now() + timeoutMs; !(await check()); ) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the panel process started ahead: replaced when it died unasked, a failed save when it dies asked or while it shows, gone with the window', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-export-e2e-'));
  const app = await App.start();
  try {
    const pdf = readFileSync(join(fixtures, 'note.pdf'));
    const before = windowsOf(app);
    const seen = [];
    // The next process the app starts ahead; there is never more than one waiting.
    const nextAhead = async () => {
      const pid = await waitForPanelProcess(app.home, 60_000, seen);
      seen.push(pid);
      assert.deepEqual(
        panelProcesses(app.home).filter((p) => !seen.includes(p)),
        [],
        'one process ahead at most',
      );
      return pid;
    };

    // Killed while it waits, before any save: the save starts a process of its own.
    const first = await nextAhead();
    process.kill(first, 'SIGKILL');
    // Dead, not only gone from the process list: a killed process drops its memory (and with it
    // its command line) before it closes its files, and until then the app still sees its pipes
    // open and would hand it the request.
    await until('the killed process has ended', () => !alive(first));
    await startSave(app, pdf, 'nuvra-replaced.pdf');
    const panel = await waitForNewWindow(() => windowsOf(app), before);
    answerWithPath(panel, join(dir, 'replaced.pdf'));
    assert.deepEqual(await finished(app), { value: true });
    assert.ok(readFileSync(join(dir, 'replaced.pdf')).equals(pdf));

    // Asked, then dead before it could show anything: stopped, so the request lands in its
    // input unread; once it is there, killed.
    const stopped = await nextAhead();
    process.kill(stopped, 'SIGSTOP');
    await startSave(app, pdf, 'nuvra-never-shown.pdf');
    await until('the app has written the request', () => unreadInput(stopped) > 0);
    process.kill(stopped, 'SIGKILL');
    assert.deepEqual(await finished(app), { error: 'Document save task failed' });

    // Killed while its panel is open: the same failure, and its window goes with it.
    const shown = await nextAhead();
    await startSave(app, pdf, 'nuvra-killed.pdf');
    const open = await waitForNewWindow(() => windowsOf(app), before);
    assert.ok(visibleWindows(shown).includes(open), 'the panel is the process started ahead');
    process.kill(shown, 'SIGKILL');
    assert.deepEqual(await finished(app), { error: 'Document save task failed' });
    assert.deepEqual(
      windowsOf(app).filter((id) => !before.includes(id)),
      [],
    );
    assert.equal(existsSync(join(dir, 'nuvra-killed.pdf')), false);

    // The page was let go each time: the next save shows its panel from the next process.
    const next = await nextAhead();
    await startSave(app, pdf, 'nuvra-after.pdf');
    const again = await waitForNewWindow(() => windowsOf(app), before);
    assert.ok(visibleWindows(next).includes(again));
    keys(again, 'Escape');
    assert.deepEqual(await finished(app), { value: false });

    // The window destroyed from the page: the app ends, and the process waiting ahead too.
    const last = await nextAhead();
    const appPid = parentOf(last);
    await app.script(`setTimeout(() => window.__NUVRA_HOST__.invoke('plugin:window|destroy', {}), 100); return true;`);
    await until('the app has ended', () => !alive(appPid));
    await until('no panel process is left', () => panelProcesses(app.home).length === 0 && !alive(last), 10_000);
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the app killed: the panel process ends with it, whether it waits (leaving nothing in the user’s data folder) or shows its panel', async () => {
  for (const shown of [false, true]) {
    const app = await App.start();
    try {
      const before = windowsOf(app);
      const ahead = shown ? await waitForPanelProcess(app.home) : await waitForPanelReady(app.home);
      const appPid = parentOf(ahead);
      if (shown) {
        await startSave(app, readFileSync(join(fixtures, 'note.pdf')), 'nuvra-orphan.pdf');
        const panel = await waitForNewWindow(() => windowsOf(app), before);
        assert.ok(visibleWindows(ahead).includes(panel));
      }
      process.kill(appPid, 'SIGKILL');
      await until('no panel process is left', () => panelProcesses(app.home).length === 0 && !alive(ahead), 10_000);
      // A panel process that was never asked ends before GTK's teardown, which writes its
      // recent-files list there.
      if (!shown) assert.equal(existsSync(join(app.home, 'data', 'recently-used.xbel')), false);
    } finally {
      await app.stop();
    }
  }
});
