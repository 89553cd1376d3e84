import { test } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import fs from 'node:fs';
import { metadata, start } from './helpers.mjs';

test('scripted answers honour skip and times', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  await fake.control('POST', 'recordings', { recording_uuid: 'r', client_instance_id: 'client-1' });
  await fake.control('POST', 'faults', {
    match: { endpoint: 'status' },
    skip: 1,
    times: 2,
    action: { status: 503, json: { code: 'busy' } },
  });
  const statuses = [];
  for (let i = 0; i < 4; i++) statuses.push((await fake.service('GET', '/api/v3/recordings/r/segments/status/')).status);
  assert.deepEqual(statuses, [200, 503, 503, 200]);
  const log = (await fake.control('GET', 'log?endpoint=status')).json.entries;
  assert.deepEqual(
    log.map((e) => e.status),
    statuses,
  );
  assert.equal(log[1].fault, 1);
});

test('a fault after handling changes state but loses the answer', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  await fake.control('POST', 'recordings', { recording_uuid: 'r', client_instance_id: 'client-1' });
  await fake.control('POST', 'faults', {
    match: { endpoint: 'stop' },
    when: 'after',
    times: 1,
    action: { status: 502, text: '<html>bad gateway</html>' },
  });
  const answer = await fake.service('POST', '/api/v3/recordings/r/stop/', { client_instance_id: 'client-1', segment_count: 3 });
  assert.equal(answer.status, 502);
  assert.equal((await fake.control('GET', 'recordings/r')).json.stop_segment_count, 3);
});

test('reset, stall, truncated and oversized answers', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const ca = fs.readFileSync(fake.caPath);
  const attempt = (path, timeout = 2000) =>
    new Promise((resolve) => {
      const req = https.request(`${fake.origin}${path}`, { ca, headers: { 'x-session-token': 't', 'x-desktop-version': '1' } }, (res) => {
        let size = 0;
        res.on('data', (c) => {
          size += c.length;
        });
        res.on('end', () => resolve({ status: res.statusCode, size }));
        res.on('error', (e) => resolve({ error: e.code ?? e.message }));
        res.on('aborted', () => resolve({ error: 'aborted' }));
      });
      req.setTimeout(timeout, () => {
        req.destroy(new Error('timeout'));
      });
      req.on('error', (e) => resolve({ error: e.message === 'timeout' ? 'timeout' : (e.code ?? e.message) }));
      req.end();
    });
  await fake.control('POST', 'faults', {
    rules: [
      { match: { path: '/reset' }, action: { reset: true } },
      { match: { path: '/stall' }, action: { stall: true } },
      { match: { path: '/truncated' }, action: { status: 200, json: { status: 'recording' }, truncateAfterBytes: 5 } },
      { match: { path: '/big' }, action: { status: 200, bodyBytes: 3 * 1024 * 1024 } },
      { match: { path: '/slow' }, action: { delayMs: 300 } },
    ],
  });
  assert.equal((await attempt('/reset')).error, 'ECONNRESET');
  assert.equal((await attempt('/stall', 300)).error, 'timeout');
  assert.ok((await attempt('/truncated')).error);
  assert.equal((await attempt('/big')).size, 3 * 1024 * 1024);
  const began = Date.now();
  assert.equal((await attempt('/slow')).status, 404);
  assert.ok(Date.now() - began >= 290);
});

test('probabilistic faults are reproducible with a seed', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const run = async () => {
    await fake.control('POST', 'reset', { seed: 7 });
    await fake.control('POST', 'recordings', { recording_uuid: 'r', client_instance_id: 'client-1' });
    await fake.control('POST', 'faults', { match: { endpoint: 'upload-url' }, probability: 0.3, action: { status: 503 } });
    const out = [];
    for (let i = 0; i < 20; i++)
      out.push((await fake.service('POST', '/api/v3/recordings/r/segments/upload-url/', metadata(0, Buffer.alloc(2)))).status);
    return out;
  };
  const first = await run();
  assert.deepEqual(await run(), first);
  assert.ok(first.includes(503) && first.includes(200));
});
