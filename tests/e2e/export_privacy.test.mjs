// Exports saved through the real GTK save panel leave no trace in the desktop's recent-files
// list (a record's name carries the patient's), and the panel opens where the last export
// went: the user's documents folder the first time, that folder after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { answerWithPath, keys, visibleWindows, waitForNewWindow } from './lib/save_panel.mjs';
import { control } from './lib/service.mjs';

const SESSION = '5e551000-0000-4000-8000-000000000001';
const windowsOf = (app) => processesWith(`NUVRA_E2E_HOME=${app.home}`).flatMap((pid) => visibleWindows(pid));

// Another program's entry, already in the user's list: it must stay as it is.
const FOREIGN = `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///srv/other/holiday.odt" added="2026-01-02T10:00:00.000000Z" modified="2026-01-02T10:00:00.000000Z" visited="2026-01-02T10:00:00.000000Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="application/vnd.oasis.opendocument.text"/>
        <bookmark:applications>
          <bookmark:application name="writer" exec="&apos;writer %u&apos;" modified="2026-01-02T10:00:00.000000Z" count="1"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
</xbel>
`;

// Opens the export dialog with `open()`, picks the format, starts it, and answers the panel
// with `answer(panel)`; resolves once the dialog says the document was saved.
async function exportThroughPanel(app, { open, format, answer }) {
  const before = windowsOf(app);
  await open();
  await app.waitFor('[data-export-dialog="options"]');
  if (format === 'docx')
    await app.script(`const select = document.querySelector('[data-export-dialog] select');
      select.value = 'docx'; select.dispatchEvent(new Event('change', { bubbles: true })); return true;`);
  await app.click('[data-export-dialog] [data-export-start]');
  const panel = await waitForNewWindow(() => windowsOf(app), before);
  answer(panel);
  await app.waitFor('[data-export-saved]', 30_000);
  await app.click('[data-export-dialog] [data-export-close]');
  await waitUntil('the export dialog has closed', () => app.script(`return !document.querySelector('[data-export-dialog]');`));
}

// The file lands once its size is the document's (the write follows the panel's answer).
async function landed(path) {
  await waitUntil(`${path} is written`, () => existsSync(path) && readFileSync(path).length > 0);
  return readFileSync(path);
}

test('exports leave the recent-files list alone, and the panel opens in the documents folder, then where the last export was saved, across a restart', async () => {
  await inJourneyWorld('export-privacy', async (world) => {
    const { dir, home, service } = world;
    await control(service, 'PUT', 'record-exports/script', { readyAfterPolls: 1 });
    const userHome = join(home, 'user');
    const documents = join(userHome, 'Papiers');
    const elsewhere = join(dir, 'dossiers patients');
    for (const folder of [documents, elsewhere, join(home, 'data'), join(home, 'config')]) mkdirSync(folder, { recursive: true });
    // The user's documents folder as the desktop names it.
    writeFileSync(join(home, 'config', 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Papiers"\n');
    const recent = join(home, 'data', 'recently-used.xbel');
    writeFileSync(recent, FOREIGN);
    const env = { ...world.env, HOME: userHome };

    let app = await world.start({ env });
    await signInWithPassword(app, service.demo);
    await app.script(`location.assign('/sessions-v3/${SESSION}/documents'); return true;`);
    await app.waitFor('[data-autosave-editor] .ProseMirror', 20_000);

    // First export: Return keeps the proposed name, in the documents folder.
    await exportThroughPanel(app, {
      open: () => app.click('[data-action="export-session"]'),
      format: 'pdf',
      answer: (panel) => keys(panel, 'Return'),
    });
    const [pdfJob] = (await control(service, 'GET', 'record-exports')).exports;
    assert.match(pdfJob.filename, /^nuvra-[a-z0-9_-]+\.pdf$/);
    assert.ok((await landed(join(documents, pdfJob.filename))).equals(Buffer.from(pdfJob.bytesBase64, 'base64')));

    // Second, as Word, to another folder typed in full.
    const word = join(elsewhere, 'seance.docx');
    await exportThroughPanel(app, {
      open: () => app.click('[data-action="export-session"]'),
      format: 'docx',
      answer: (panel) => answerWithPath(panel, word),
    });
    assert.equal((await landed(word)).subarray(0, 4).toString('hex'), '504b0304');

    // After a restart, a patient's record: the panel opens where the Word file went.
    await app.stop();
    app = await world.start({ env });
    await app.waitFor('[data-slot="app-header"]', 30_000);
    const { patients } = await control(service, 'GET', 'clinical/practice');
    const margot = patients.find((p) => p.last_name === 'Lemaire');
    await app.script(`location.assign('/patients/${margot.uuid}'); return true;`);
    await app.waitFor('[data-page="/(app)/patients/[id]"] [data-testid="record-actions"]', 20_000);
    await exportThroughPanel(app, {
      open: async () => {
        await app.click('[data-testid="record-actions"]');
        await app.click('[data-testid="record-export"]');
      },
      format: 'pdf',
      answer: (panel) => keys(panel, 'Return'),
    });
    const record = (await control(service, 'GET', 'record-exports')).exports.at(-1);
    assert.equal(record.filename, 'nuvra-record-lemaire-margot.pdf');
    await landed(join(elsewhere, record.filename));
    assert.deepEqual(readdirSync(elsewhere).sort(), ['nuvra-record-lemaire-margot.pdf', 'seance.docx']);

    // The list is as it was: nothing of the app's, the other program's entry untouched.
    await app.stop();
    assert.equal(readFileSync(recent, 'utf8'), FOREIGN);
    assert.equal(
      readdirSync(join(home, 'data'))
        .filter((name) => name.startsWith('recently-used'))
        .join(),
      'recently-used.xbel',
    );
  });
});
