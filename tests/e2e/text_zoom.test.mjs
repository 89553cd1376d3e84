// 200 % text in the real app: GTK's text scaling (GDK_DPI_SCALE=2), which WebKitGTK turns
// into a page zoom, so the 1280 × 800 window is 640 × 400 CSS pixels. Every dialog, sheet and
// popover then fits in the view or scrolls inside it, and every control in it can be brought
// into view and reached at its centre; the New session dialog closes with a click on its Close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inJourneyWorld, signInWithPassword, waitUntil } from './lib/journey.mjs';
import { control } from './lib/service.mjs';
import { dialogs, openDialog } from './lib/workspace_pages.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), 'artifacts');

// The open box (`css`, else the last open dialog, sheet or popover): inside the view, its
// content either fits or scrolls, and each of its controls, scrolled into view, is what lies
// under its centre.
const FITS = `const box = arguments[0] ? document.querySelector(arguments[0])
    : [...document.querySelectorAll('[data-state="open"]:is([role="dialog"], [data-slot="popover-content"])')].at(-1);
  if (!box) return { problems: ['no open dialog'] };
  const problems = [];
  const r = box.getBoundingClientRect();
  // (Across, a scrollbar's width is let through: a sheet at the side keeps the place of the page's
  // scrollbar while the page under it is held still.)
  if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 8)
    problems.push('outside the view: ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' in ' + innerWidth + 'x' + innerHeight);
  // Content taller than the box must scroll in it.
  const scrolls = (el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowY);
  if (box.scrollHeight > box.clientHeight + 1 && !scrolls(box)) problems.push('taller than the view and does not scroll');
  let controls = 0;
  for (const el of box.querySelectorAll('a[href], button, input, select, textarea')) {
    // A disabled control lets the pointer through (nothing to reach there).
    if (!el.checkVisibility() || el.closest('[inert]') || el.disabled || el.getAttribute('aria-disabled') === 'true') continue;
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const c = el.getBoundingClientRect();
    const at = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);
    controls++;
    if (!at || !(at === el || el.contains(at)))
      problems.push('out of reach: ' + el.tagName.toLowerCase() + ' "' + (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().slice(0, 30) + '"');
  }
  box.scrollTop = 0;
  return { problems, controls, view: [innerWidth, innerHeight] };`;

test('at 200 % text every dialog and popover fits in the view or scrolls, and its controls are in reach', async () => {
  await inJourneyWorld('text-zoom', async (world) => {
    const { service } = world;
    // Signed in first at the usual size; the scaling is the display's, read at start.
    await signInWithPassword(await world.start(), service.demo);
    await world.app.stop();
    const app = await world.start({ env: { ...world.env, GDK_DPI_SCALE: '2' } });
    await app.waitFor('[data-slot="app-header"]', 30_000);
    const view = await app.script('return [innerWidth, innerHeight];');
    const window = await app.windowRect();
    assert.ok(view[0] <= 660 && view[1] <= 420, `the page is zoomed to 200 %: ${view.join(' × ')} in ${window.width} × ${window.height}`);
    app.pointerScale = window.width / view[0];
    const { patients } = await control(service, 'GET', 'clinical/practice');
    const ids = { patient: patients.find((p) => p.last_name === 'Durand').uuid };
    mkdirSync(ARTIFACTS, { recursive: true });

    const found = [];
    for (const dialog of dialogs(ids)) {
      try {
        await openDialog(app, dialog);
        const { problems, controls } = await app.script(FITS, dialog.box ?? null);
        writeFileSync(join(ARTIFACTS, `real-app-zoom-200-${dialog.name.replaceAll(' ', '-')}.png`), await app.screenshot());
        if (!controls) problems.push('no control found');
        found.push(...problems.map((p) => `${dialog.name}: ${p}`));
      } catch (error) {
        found.push(`${dialog.name}: ${error.message.slice(0, 300)}`);
      }
    }
    assert.deepEqual(found, [], 'dialogs at 200 %');

    // The pointer reaches the New session dialog's Close, and the click closes it.
    const [newSession] = dialogs(ids).filter((d) => d.name === 'new session');
    await openDialog(app, newSession);
    await app.click('[data-testid="new-session-dialog"] [data-slot="dialog-close"]');
    await waitUntil('the dialog has closed', () => app.script(`return !document.querySelector('[data-testid="new-session-dialog"]');`));
  });
});
