// Runs axe-core (the npm package, tests/e2e's own dependency) in the real app's page: its
// source goes in through WebDriver's script, once per document, and it checks WCAG 2.1 A and
// AA, with the name of a control beginning with the text it shows. `settle(app)` waits until
// the page has stopped moving (no loading placeholder, no finite animation or transition
// running), since a colour read in mid-fade is not the one the user reads; and the page has
// its title (set once its data is in).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const BLOCKING = ['critical', 'serious'];

export async function settle(app, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (let quiet = 0, last = ''; ; ) {
    const { still, boxes } = await app.script(`
      const busy = document.querySelector('[data-slot="skeleton"], [aria-busy="true"]');
      const moving = document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      // An opened popover or dialog that is still fading in (its animation not started yet).
      const open = [...document.querySelectorAll('[data-state="open"]:is([role="dialog"], [role="menu"], [data-slot="popover-content"])')];
      const fading = open.some((e) => Number(getComputedStyle(e).opacity) < 1);
      // Where each open box is: one still sliding in is somewhere else at the next look.
      const boxes = open.map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(','); }).join(';');
      return { still: !busy && !fading && moving.length === 0 && document.title.trim() !== '', boxes };`);
    quiet = still && boxes === last ? quiet + 1 : 0;
    last = boxes;
    // Twice in a row, a frame or more apart: nothing is about to start either.
    if (quiet >= 2) return;
    if (Date.now() > deadline) throw new Error('the page did not settle');
    await new Promise((r) => setTimeout(r, 120));
  }
}

// The violations of the page as it is now: [{ id, impact, targets, summary }].
export async function axeViolations(app) {
  // As the script itself: WebDriver's scripts are not the page's, so its policy (no eval) does
  // not stop them.
  if (!(await app.script('return !!window.axe;')))
    await app.script(`${AXE_SOURCE}\n;if (!window.axe) throw new Error('axe-core did not load'); return true;`);
  return app.script(`
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      // Still marked experimental by axe, so off unless asked: a control's name begins with the
      // text it shows, or speech control and a screen reader's listener cannot match them.
      rules: { 'label-content-name-mismatch': { enabled: true } },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      targets: v.nodes.map((n) => n.target.join(' ')),
      summary: v.nodes.slice(0, 3).map((n) => n.failureSummary.replace(/\\s+/g, ' ').slice(0, 200)),
    }));`);
}

export const blocking = (violations) => violations.filter((v) => BLOCKING.includes(v.impact));

// One line per violation, for an assertion's message.
export const describeViolation = (v) => `${v.id} [${v.impact}] ${v.targets.join(', ')} — ${v.summary.join(' | ')}`;
