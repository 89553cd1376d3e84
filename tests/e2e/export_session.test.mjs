// A session exported from the real app: the demo account signs in against the local
// service, opens a session's documents page, exports it, answers the real GTK save panel,
// and the saved file is byte for byte the document the service produced; the dialog then
// says the document was saved instead of offering it again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword } from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { answerWithPath, visibleWindows, waitForNewWindow } from './lib/save_panel.mjs';
import { control } from './lib/service.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');
const SESSION = '5e551000-0000-4000-8000-000000000001';
const windowsOf = (app) => processesWith(`NUVRA_E2E_HOME=${app.home}`).flatMap((pid) => visibleWindows(pid));

test('the real app exports a session through the real save panel; the file is the service’s document', async () => {
  await inJourneyWorld('export-session', async (world) => {
    const { dir, service } = world;
    await control(service, 'PUT', 'record-exports/script', { readyAfterPolls: 1 });
    const app = await world.start();
    await signInWithPassword(app, service.demo);
    await app.script(`location.assign('/sessions-v3/${SESSION}/documents'); return true;`);
    await app.waitFor('[data-autosave-editor] .ProseMirror', 20_000);

    const before = windowsOf(app);
    await app.click('[data-action="export-session"]');
    await app.waitFor('[data-export-dialog="options"]');
    await app.click('[data-export-dialog] [data-export-start]');
    const panel = await waitForNewWindow(() => windowsOf(app), before);
    const target = join(dir, 'saved-session.pdf');
    answerWithPath(panel, target);
    const said = await app.waitFor('[data-export-saved]');
    assert.equal(said.trim(), 'Your document has been saved in the folder you chose in the save window.');
    assert.equal(
      await app.script(
        `return document.querySelector('[data-export-ready]') === null && ![...document.querySelectorAll('[data-export-dialog] button')].some((b) => b.textContent.trim() === 'Download');`,
      ),
      true,
    );

    const { exports } = await control(service, 'GET', 'record-exports');
    assert.equal(exports.length, 1);
    const sent = Buffer.from(exports[0].bytesBase64, 'base64');
    // The panel has answered; the write is done when the file has the document's size.
    for (let i = 0; i < 50; i++) {
      try {
        if (readFileSync(target).length === sent.length) break;
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(readFileSync(target).equals(sent), 'the saved file is the document the service sent');
    assert.equal(await app.script(`return document.querySelector('[data-export-error]') === null;`), true);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'real-app-export-saved-en.png'), await app.screenshot());
  });
});
