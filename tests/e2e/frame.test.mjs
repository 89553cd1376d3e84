import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { App, binary } from './lib/app.mjs';

test('plugin commands obey the grants; application commands never consult them', async () => {
  const app = await App.start();
  try {
    const refused = [
      'plugin:window|close',
      'plugin:window|set_focus',
      'plugin:dialog|open',
      'plugin:dialog|save',
      'plugin:log|log',
      'plugin:opener|open_path',
      'plugin:nuvra-test|sleep',
    ];
    for (const key of refused) {
      assert.deepEqual(await app.invoke(key, {}), { err: `Command ${key} not allowed by ACL` }, key);
    }
    assert.deepEqual(await app.invoke('plugin:app|version', {}), { ok: '0.5.2' });
    const status = await app.invoke('get_install_location_status', {});
    assert.equal(status.ok.platform, 'linux');
    assert.equal(typeof status.ok.isSupported, 'boolean');
  } finally {
    await app.stop();
  }
});

test('the opener refuses addresses outside its scope and any named application', async () => {
  const app = await App.start();
  try {
    for (const url of ['mailto:someone@example.org', 'tel:+33100000000', 'https://elsewhere.example.org/', 'http://localhost:5173/']) {
      assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { err: `Not allowed to open url ${url}` }, url);
    }
  } finally {
    await app.stop();
  }
});

test('a second start hands over to the running instance and exits 0 without a window', async () => {
  const app = await App.start();
  try {
    const env = { ...process.env, XDG_RUNTIME_DIR: app.home, XDG_DATA_HOME: join(app.home, 'data') };
    const started = Date.now();
    const second = spawnSync(binary, [], { env, encoding: 'utf8', timeout: 20_000 });
    assert.equal(second.status, 0, second.stderr);
    assert.ok(Date.now() - started < 5000);
    // The first instance is untouched and still answers.
    assert.deepEqual(await app.invoke('plugin:app|name', {}), { ok: 'Nuvra' });
  } finally {
    await app.stop();
  }
});

test('destroying the window from the page ends the application', async () => {
  const app = await App.start();
  try {
    // The window may be gone before the driver hears the script's answer.
    await app.script(`setTimeout(() => window.__NUVRA_HOST__.invoke('plugin:window|destroy', {}), 100); return true;`);
    // The session's browser goes with the window: a script then fails (not at once on a busy
    // machine, so asked again until it does).
    let gone = false;
    for (const until = Date.now() + 30_000; !gone && Date.now() < until; ) {
      gone = await app.script('return 1;').then(
        () => false,
        () => true,
      );
      if (!gone) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(gone, 'the app still answers 30 s after its window was destroyed');
  } finally {
    await app.stop();
  }
});
