// The window at its minimum size (1024 × 600) in the real app: every signed-in page in English
// and French is kept as a picture for a human look (NUVRA_E2E_MIN_WINDOW_SHOTS=<folder>), and
// the places that looked squeezed there are checked: the dashboard's figures each on one line,
// the dashboard search's placeholder whole, the session page's Start beside the panel's title,
// and the microphone's label on one line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { control } from './lib/service.mjs';
import { signedInPages, visit } from './lib/workspace_pages.mjs';

const SHOTS = process.env.NUVRA_E2E_MIN_WINDOW_SHOTS;

// Whether an element's text runs on more than one line.
const LINES = `const el = document.querySelector(arguments[0]);
  if (!el) return null;
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const bottoms = new Set();
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    if (!node.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) if (r.width > 0) bottoms.add(Math.round(r.bottom / 4));
  }
  return bottoms.size;`;

test('at the minimum window size every page is laid out for it, in English and French', async () => {
  await inJourneyWorld('min-window', async (world) => {
    const { service } = world;
    const app = await world.start();
    await signInWithPassword(app, service.demo);
    await app.setWindowSize(1024, 600);
    const { patients } = await control(service, 'GET', 'clinical/practice');
    const ids = { patient: patients.find((p) => p.last_name === 'Durand').uuid };
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
    const problems = [];
    for (const locale of ['en', 'fr']) {
      await visit(app, '/settings/appearance');
      await app.click(`[data-language-choice="${locale}"]`);
      await app.waitFor(`[data-language-choice="${locale}"][aria-pressed="true"]`);
      // The account's language is saved on its way: pages load in it once the service has it.
      await waitUntil(`the pages in ${locale}`, async () => {
        await visit(app, '/dashboard');
        return (await app.script('return document.documentElement.lang;')) === locale;
      });
      for (const path of signedInPages(ids)) {
        await visit(app, path);
        if (SHOTS) writeFileSync(join(SHOTS, `${locale}${path.replaceAll('/', '_')}.png`), await app.screenshot());
      }
      const size = await app.script('return [innerWidth, innerHeight];');
      assert.ok(size[0] <= 1024 && size[1] <= 600, `the window is at its minimum: ${size.join(' × ')}`);

      await visit(app, '/dashboard');
      const figures = await app.script(`return [...document.querySelectorAll('[data-figures] dd')].map((dd, i) => {
          dd.dataset.probe = String(i); return i; });`);
      for (const i of figures)
        if ((await app.script(LINES, `[data-probe="${i}"]`)) > 1) problems.push(`${locale} dashboard figure ${i} wraps`);

      const search = await app.script(`const input = document.querySelector('#dashboard-patient-search');
        const probe = document.createElement('span');
        const style = getComputedStyle(input);
        probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
        for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'letterSpacing']) probe.style[p] = style[p];
        probe.textContent = input.placeholder;
        document.body.append(probe);
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const needed = probe.getBoundingClientRect().width;
        probe.remove();
        return { room, needed };`);
      if (search.needed > search.room)
        problems.push(`${locale} dashboard search placeholder cut (${Math.round(search.needed)} > ${Math.round(search.room)})`);

      await visit(app, `/sessions-v3/${'5e551000-0000-4000-8000-000000000001'}`);
      const start =
        await app.script(`const title = document.querySelector('[data-testid="capture-panel"] [data-slot="card-title"]')?.getBoundingClientRect();
        const start = document.querySelector('[data-testid="capture-start"]')?.getBoundingClientRect();
        return title && start ? { sameLine: start.top < title.bottom && start.bottom > title.top } : null;`);
      if (!start?.sameLine) problems.push(`${locale} session page Start is not beside the capture title`);
      const micLines = await app.script(LINES, '[data-testid="capture-mic-toggle"]');
      if (micLines > 1) problems.push(`${locale} microphone label on ${micLines} lines`);
    }
    assert.deepEqual(problems, [], 'squeezed at 1024 × 600');
  });
});
