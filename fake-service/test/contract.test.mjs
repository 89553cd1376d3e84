import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { metadata, start } from './helpers.mjs';

// The strict mode: what each client sends is held to the document, as the real service would.
test("strict mode takes the clients' bodies, refuses and records every one the document does not describe", async (t) => {
  const fake = await start();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-contract-test-'));
  t.after(() => {
    fake.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  assert.deepEqual((await fake.control('PUT', 'strict', { strict: true })).json, { strict: true });
  await fake.control('PUT', 'config', { extraUploadHeadersAllowed: ['connection'] });
  await fake.control('POST', 'recordings', { recording_uuid: 'rec-1', client_instance_id: 'client-1' });
  const incidents = '/api/v3/recordings/rec-1/incidents/';
  const violations = async () => (await fake.control('GET', 'violations')).json.violations;

  // The native client sends no timestamp; the page does.
  const conforming = [
    ['POST', incidents, { source: 'tauri', code: 'tauri_segment_undeliverable', details: { reason: 'x', segment_index: '3' } }, 201],
    ['POST', incidents, { source: 'browser', code: 'capture_lost', occurred_at: '2026-01-02T03:04:05.000Z', details: {} }, 201],
    ['POST', '/api/v3/recordings/rec-1/heartbeat/', { client_instance_id: 'client-1' }, 200],
    ['GET', '/api/v3/recordings/rec-1/segments/status/', undefined, 200],
    ['POST', '/api/v3/recordings/rec-1/segments/upload-url/', metadata(0, Buffer.alloc(4)), 200],
    ['POST', '/api/v3/recordings/rec-1/stop/', { client_instance_id: 'client-1', segment_count: 1 }, 200],
  ];
  for (const [method, where, body, status] of conforming) {
    const answer = await fake.service(method, where, body);
    assert.equal(answer.status, status, `${method} ${where}: ${answer.body}`);
  }
  assert.deepEqual(await violations(), []);

  const drifting = [
    ['POST', incidents, { source: 'tauri', code: 'x', details: {}, when: 'now' }, /unknown field when/],
    ['POST', incidents, { source: 'tauri', code: 'x', details: { n: 3 } }, /details/],
    ['POST', '/api/v3/recordings/rec-1/stop/', { client_instance_id: 'client-1', segment_count: -1 }, /segment_count/],
    ['POST', '/api/v3/recordings/rec-1/segments/complete/', { client_instance_id: 'client-1', segment_index: 0 }, /byte_size/],
    ['POST', '/api/v3/recordings/rec-1/rewind/', {}, /not in the description/],
  ];
  for (const [method, where, body, why] of drifting) {
    const before = (await violations()).length;
    const answer = await fake.service(method, where, body);
    assert.ok(answer.status >= 400, `${where} was taken`);
    const found = (await violations()).slice(before);
    assert.equal(found.length, 1, JSON.stringify(found));
    assert.equal(found[0].code, 'request_contract');
    assert.match(found[0].detail, why);
  }

  // The updater's manifest is an answer held to the document too.
  await fake.control('PUT', 'releases', { dir });
  const manifests = [
    [{ version: '0.6.0', platforms: { 'linux-x86_64': { url: 'https://localhost/a.tar.gz', signature: 'c2ln' } } }, 0],
    [{ version: '0.6', platforms: {} }, 1],
  ];
  for (const [manifest, expected] of manifests) {
    const before = (await violations()).length;
    fs.writeFileSync(path.join(dir, 'latest.json'), JSON.stringify(manifest));
    assert.equal((await fake.request('GET', '/desktop/releases/latest.json')).status, 200);
    const found = (await violations()).slice(before);
    assert.equal(found.length, expected, JSON.stringify(found));
    if (expected) assert.equal(found[0].code, 'response_schema');
  }

  // A reset keeps the mode; switching it off stops the checks.
  await fake.control('POST', 'reset');
  assert.deepEqual((await fake.control('GET', 'strict')).json, { strict: true });
  await fake.control('PUT', 'strict', { strict: false });
  await fake.service('POST', '/api/v3/recordings/rec-1/rewind/', {});
  assert.deepEqual(await violations(), []);
});
