import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App } from './lib/app.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { answerWithPath, keys, visibleWindows, waitForNewWindow } from './lib/save_panel.mjs';

const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), '../document_export/fixtures');

// Every visible window of the app's processes (the app, its web processes).
const windowsOf = (app) => processesWith(`NUVRA_E2E_HOME=${app.home}`).flatMap((pid) => visibleWindows(pid));

// Starts the save in the page without waiting for it; `finished(app)` then waits for it.
const startSave = (app, bytes, name) => app.script(`
  const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
  window.__save = window.__NUVRA_HOST__.invoke('save_export_document', bytes, { headers: { 'X-Export-Filename': arguments[1] } })
    .then((value) => ({ value }), (error) => ({ error }));
  return true;`, bytes.toString('base64'), name);
const finished = (app) => app.script('return await window.__save;');

test('a document saved from the page through the real save panel lands byte for byte', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-export-e2e-'));
  const app = await App.start();
  try {
    const pdf = readFileSync(join(fixtures, 'note.pdf'));
    const target = join(dir, 'saved-notes.pdf');
    const before = windowsOf(app);
    await startSave(app, pdf, 'nuvra-session-notes.pdf');
    const panel = await waitForNewWindow(() => windowsOf(app), before);
    // NUVRA_E2E_SHOT=<file.png> keeps a picture of the open panel for a human look.
    if (process.env.NUVRA_E2E_SHOT) {
      await new Promise((r) => setTimeout(r, 1000));
      spawnSync('import', ['-window', 'root', process.env.NUVRA_E2E_SHOT]);
    }
    answerWithPath(panel, target);
    assert.deepEqual(await finished(app), { value: true });
    assert.ok(readFileSync(target).equals(pdf), 'the saved file is the document');

    // Escape cancels: false, and nothing is written.
    await startSave(app, pdf, 'nuvra-again.pdf');
    const second = await waitForNewWindow(() => windowsOf(app), before);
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
    assert.deepEqual(windowsOf(app).filter((id) => !before.includes(id)), []);
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
