import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App } from './lib/app.mjs';

test('the boot page runs its hashed inline scripts and the policy blocks any other inline script', async () => {
  const app = await App.start();
  try {
    const r = await app.script(`
      const violations = [];
      // The report comes as an event some time after the refusal: waited for, up to 20 s.
      const reported = new Promise((res) => {
        document.addEventListener('securitypolicyviolation', (e) => { violations.push(e.violatedDirective); res(); });
        setTimeout(res, 20000);
      });
      const s = document.createElement('script');
      s.textContent = 'window.__unhashedRan = true;';
      document.head.appendChild(s);
      await reported;
      const inline = [...document.querySelectorAll('script:not([src])')].length;
      return { unhashedRan: window.__unhashedRan === true, violations, inline,
               booted: document.documentElement.lang !== '' };`);
    assert.equal(r.unhashedRan, false);
    assert.ok(
      r.violations.some((v) => v.startsWith('script-src')),
      JSON.stringify(r.violations),
    );
    assert.ok(r.inline >= 3, 'the boot page keeps its inline scripts');
    assert.equal(r.booted, true, 'the theme-and-language script ran');
  } finally {
    await app.stop();
  }
});

test('HTML answers carry the policy with hashes, scripts carry none, unknown paths get the boot page', async () => {
  const app = await App.start();
  try {
    const r = await app.script(`
      const index = await fetch('/index.html');
      const dash = await fetch('/dashboard');
      const html = await index.text();
      const src = [...html.matchAll(/src="([^"]+\\.js)"/g)].map((m) => m[1])[0]
        || [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => new URL(l.href).pathname)[0];
      const js = src ? await fetch(src) : null;
      return {
        indexCsp: index.headers.get('Content-Security-Policy'),
        dashCsp: dash.headers.get('Content-Security-Policy'),
        same: (await dash.text()) === html,
        jsType: js && js.headers.get('Content-Type'),
        jsCsp: js && js.headers.get('Content-Security-Policy'),
      };`);
    assert.match(r.indexCsp, /^default-src 'self'; script-src 'self' 'sha256-/);
    assert.equal(r.dashCsp, r.indexCsp);
    assert.equal(r.same, true);
    assert.match(r.jsType || '', /javascript/);
    assert.equal(r.jsCsp, null);
  } finally {
    await app.stop();
  }
});
