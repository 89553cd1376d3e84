import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { start } from './helpers.mjs';

test('the release host serves its folder, counts requests, redirects, and a reset forgets it', async (t) => {
  const fake = await start();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-releases-test-'));
  t.after(() => {
    fake.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.writeFileSync(path.join(dir, 'latest.json'), '{"version":"0.6.0"}');
  fs.writeFileSync(path.join(dir, 'a.tar.gz'), Buffer.alloc(5000, 7));
  assert.equal((await fake.request('GET', '/desktop/releases/latest.json')).status, 404);
  await fake.control('PUT', 'releases', { dir, chunked: true });
  const manifest = await fake.request('GET', '/desktop/releases/latest.json');
  assert.equal(manifest.status, 200);
  assert.deepEqual(manifest.json, { version: '0.6.0' });
  const archive = await fake.request('GET', '/desktop/releases/a.tar.gz');
  assert.equal(archive.body.length, 5000);
  assert.equal(archive.headers['content-length'], undefined);
  assert.equal((await fake.request('GET', '/desktop/releases/..%2Fetc')).status, 404);
  await fake.control('PUT', 'releases', { dir, redirect: { from: 'old.tar.gz', to: 'http://127.0.0.1:1/x' } });
  const moved = await fake.request('GET', '/desktop/releases/old.tar.gz');
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.location, 'http://127.0.0.1:1/x');
  assert.deepEqual((await fake.control('GET', 'releases')).json.requests, {
    'latest.json': 2,
    'a.tar.gz': 1,
    '../etc': 1,
    'old.tar.gz': 1,
  });
  await fake.control('POST', 'reset');
  assert.equal((await fake.request('GET', '/desktop/releases/latest.json')).status, 404);
});
