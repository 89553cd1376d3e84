// Every visible link and button of a part of the page, and whether a click at its centre would
// reach it: `document.elementFromPoint` at the centre must be the control or inside it. A
// control something else covers there (an overlay of another row, a header drawn over it) is
// a click that lands elsewhere than where it points.
const AUDIT = `const scope = document.querySelector(arguments[0]) ?? document.body;
  const controls = scope.querySelectorAll('a[href], button, [role="button"], [role="link"], [role="option"], input, select, textarea, summary');
  const name = (n) => n ? (n.tagName.toLowerCase() + (n.dataset.testid ? '[data-testid=' + n.dataset.testid + ']' : '')
    + ' "' + ((n.getAttribute('aria-label') || n.textContent || n.value || '').replace(/\\\\s+/g, ' ').trim().slice(0, 40)) + '"') : 'nothing';
  // The part of the element the user can see: inside the window and every clipping ancestor.
  const visible = (el) => {
    let r = el.getBoundingClientRect();
    let box = { l: Math.max(r.left, 0), t: Math.max(r.top, 0), r: Math.min(r.right, innerWidth), b: Math.min(r.bottom, innerHeight) };
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
        const c = p.getBoundingClientRect();
        box = { l: Math.max(box.l, c.left), t: Math.max(box.t, c.top), r: Math.min(box.r, c.right), b: Math.min(box.b, c.bottom) };
      }
    }
    return box.r - box.l >= 2 && box.b - box.t >= 2 ? box : null;
  };
  const shown = (el) => { const s = getComputedStyle(el); return s.visibility !== 'hidden' && s.pointerEvents !== 'none' && !el.closest('[inert], [aria-hidden="true"]') && el.checkVisibility({ opacityProperty: true }); };
  const checked = [], covered = [];
  for (const el of controls) {
    if (!shown(el)) continue;
    const box = visible(el);
    if (!box) continue;
    const x = (box.l + box.r) / 2, y = (box.t + box.b) / 2;
    const at = document.elementFromPoint(x, y);
    checked.push(name(el));
    if (!at || !(at === el || el.contains(at))) covered.push(name(el) + ' at ' + Math.round(x) + ',' + Math.round(y) + ' hits ' + name(at));
  }
  return { checked, covered };`;

// A page change cross-fades the old and the new page: while it runs, everything under the
// pointer is the transition's picture, not the page. The audit looks at the settled page.
const SETTLED = `const done = arguments[arguments.length - 1];
  const deadline = Date.now() + 10000;
  const moving = () => document.getAnimations().some((a) => String(a.effect?.pseudoElement ?? '').startsWith('::view-transition'));
  (function wait() { if (!moving() || Date.now() > deadline) done(!moving()); else setTimeout(wait, 50); })();`;

/** Resolves { checked, covered } for the controls inside `scopeCss` (the whole page by default). */
export async function auditPointerTargets(app, scopeCss = 'body') {
  if (!(await app.request('POST', `/session/${app.session}/execute/async`, { script: SETTLED, args: [] })))
    throw new Error('the page transition did not end');
  return app.request('POST', `/session/${app.session}/execute/sync`, { script: AUDIT, args: [scopeCss] });
}
