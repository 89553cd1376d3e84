import { test } from 'node:test';
import assert from 'node:assert/strict';
import { metadata, sha256, start, until } from './helpers.mjs';

const pcm = (n, fill = 1) => Buffer.alloc(n, fill);

async function declared(fake, id = 'rec-1') {
  // node's own client adds Connection; the exact-header cases use raw requests instead.
  await fake.control('PUT', 'config', { extraUploadHeadersAllowed: ['connection'] });
  await fake.control('POST', 'recordings', { recording_uuid: id, client_instance_id: 'client-1' });
  return id;
}

async function upload(fake, id, index, bytes) {
  const target = await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(index, bytes));
  assert.equal(target.status, 200);
  const put = await fake.request(target.json.method, target.json.upload_url, { body: bytes, headers: target.json.headers });
  assert.equal(put.status, 200, put.body.toString());
  return fake.service('POST', `/api/v3/recordings/${id}/segments/complete/`, metadata(index, bytes));
}

test('a segment is confirmed only by complete after a matching upload', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const early = await fake.service('POST', `/api/v3/recordings/${id}/segments/complete/`, metadata(0, pcm(8)));
  assert.equal(early.status, 409);
  assert.equal(early.json.code, 'segment_not_uploaded');
  assert.equal((await upload(fake, id, 0, pcm(8))).status, 200);
  const status = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
  assert.deepEqual(status.json.confirmed_segment_indexes, [0]);
  assert.equal(status.json.audio_segments_closed_at, null);
  const audio = await fake.control('GET', `recordings/${id}/audio`);
  assert.deepEqual(audio.body, pcm(8));
});

test('the audio closes when every stopped segment is confirmed, not at stop', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  await upload(fake, id, 0, pcm(4));
  assert.equal(
    (await fake.service('POST', `/api/v3/recordings/${id}/stop/`, { client_instance_id: 'client-1', segment_count: 2 })).json.status,
    'stopping',
  );
  let status = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
  assert.equal(status.json.recording_status, 'stopping');
  assert.equal(status.json.audio_segments_closed_at, null);
  await upload(fake, id, 1, pcm(2));
  status = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
  assert.equal(status.json.recording_status, 'completed');
  assert.match(status.json.audio_segments_closed_at, /^\d{4}-/);
  const late = await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(2, pcm(2)));
  assert.equal(late.status, 409);
  assert.equal(late.json.code, 'recording_segments_closed');
});

test('a recording without heartbeats reads interrupted, keeps taking audio, and its next heartbeat resumes it', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const beat = async (client = 'client-1') => fake.service('POST', `/api/v3/recordings/${id}/heartbeat/`, { client_instance_id: client });
  const status = async () => (await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`)).json.recording_status;
  assert.equal((await beat()).json.status, 'recording');
  await fake.control('PATCH', `recordings/${id}`, { last_heartbeat_ago_ms: 10 * 60 * 1000 });
  assert.equal(await status(), 'interrupted');
  assert.equal((await upload(fake, id, 0, pcm(4))).status, 200, 'an interrupted recording still takes segments');
  const other = await beat('someone-else');
  assert.equal(other.status, 409);
  assert.equal(await status(), 'interrupted', "another client's heartbeat resumes nothing");
  assert.equal((await beat()).json.status, 'recording');
  assert.equal(await status(), 'recording');
});

test('the heartbeat timeout is a setting', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  await fake.control('PUT', 'config', { heartbeatTimeoutMs: 2000 });
  await fake.control('PATCH', `recordings/${id}`, { last_heartbeat_ago_ms: 3000 });
  const status = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
  assert.equal(status.json.recording_status, 'interrupted');
});

test('a heartbeat does not reopen a closed recording', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  await fake.service('POST', `/api/v3/recordings/${id}/cancel/`, { client_instance_id: 'client-1' });
  const answer = await fake.service('POST', `/api/v3/recordings/${id}/heartbeat/`, { client_instance_id: 'client-1' });
  assert.equal(answer.json.status, 'cancelled');
});

test('the presigned target accepts exactly the named headers', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const body = pcm(6);
  const cases = [
    { name: 'exact', lines: ['Content-Type: application/octet-stream'], status: 200 },
    { name: 'extra Accept', lines: ['Content-Type: application/octet-stream', 'Accept: */*'], status: 400 },
    { name: 'token sent to storage', lines: ['Content-Type: application/octet-stream', 'x-session-token: token-a'], status: 400 },
    { name: 'Expect added', lines: ['Content-Type: application/octet-stream', 'Expect: 100-continue'], status: 400 },
    { name: 'named header missing', lines: [], status: 400 },
    { name: 'wrong value', lines: ['Content-Type: application/x-www-form-urlencoded'], status: 400 },
  ];
  for (const c of cases) {
    const target = await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(0, body));
    const url = new URL(target.json.upload_url);
    const answer = await fake.raw(
      'PUT',
      url.pathname + url.search,
      [`Host: ${url.host}`, ...c.lines, `Content-Length: ${body.length}`],
      body,
    );
    assert.equal(answer.status, c.status, `${c.name}: ${answer.text}`);
  }
  const violations = (await fake.control('GET', 'violations')).json.violations;
  assert.equal(violations.filter((v) => v.code === 'presigned_headers').length, cases.length - 1);
});

test('the presigned target checks signature, expiry, method, size and checksum', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const body = pcm(6);
  const fresh = async () => (await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(0, body))).json;
  const headers = { 'content-type': 'application/octet-stream' };
  let target = await fresh();
  assert.equal((await fake.request('PUT', target.upload_url.replace(/Signature=\w+/, 'Signature=forged'), { body, headers })).status, 403);
  assert.equal((await fake.request('POST', target.upload_url, { body, headers })).status, 405);
  assert.equal((await fake.request('PUT', target.upload_url, { body: pcm(6, 2), headers })).body.toString(), 'BadDigest');
  assert.equal((await fake.request('PUT', target.upload_url, { body: pcm(4), headers })).body.toString(), 'IncompleteBody');
  await fake.control('PUT', 'config', { uploadUrlTtlMs: -1 });
  target = await fresh();
  assert.equal((await fake.request('PUT', target.upload_url, { body, headers })).body.toString(), 'Request has expired');
});

test('requests need a live token; reusing a token answered 401 is a violation', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const missing = await fake.request('GET', `/api/v3/recordings/${id}/segments/status/`, { headers: { 'x-desktop-version': '1' } });
  assert.equal(missing.status, 401);
  await fake.control('POST', 'auth', { revoke: ['token-old'] });
  assert.equal((await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`, undefined, 'token-old')).status, 401);
  assert.equal((await fake.control('GET', 'violations')).json.violations.length, 0);
  await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`, undefined, 'token-old');
  assert.deepEqual(
    (await fake.control('GET', 'violations')).json.violations.map((v) => v.code),
    ['token_reused_after_401'],
  );
  assert.equal((await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`, undefined, 'token-new')).status, 200);
});

test('declaring a recording twice in a session is a conflict', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const path = '/api/v3/sessions/s-1/recordings/';
  assert.equal((await fake.service('POST', path, { recording_uuid: 'r-a', client_instance_id: 'c' })).status, 201);
  assert.equal((await fake.service('POST', path, { recording_uuid: 'r-b', client_instance_id: 'c' })).status, 409);
  assert.equal((await fake.control('GET', 'recordings/r-a')).json.session_uuid, 's-1');
});

test('incidents are kept with their raw body', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const answer = await fake.service('POST', `/api/v3/recordings/${id}/incidents/`, { source: 'tauri', code: 'x', details: { a: '1' } });
  assert.equal(answer.status, 201);
  const view = (await fake.control('GET', `recordings/${id}`)).json;
  assert.equal(view.incidents[0].raw, '{"source":"tauri","code":"x","details":{"a":"1"}}');
  assert.equal(sha256(Buffer.alloc(0)).length, 64);
});

test('uploads of an index the service already holds are counted', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  await upload(fake, id, 0, pcm(4));
  await upload(fake, id, 0, pcm(4));
  await upload(fake, id, 1, pcm(4));
  const view = (await fake.control('GET', `recordings/${id}`)).json;
  assert.deepEqual(view.upload_counts, { 0: 2, 1: 1 });
  assert.deepEqual(view.uploads_after_confirmation, { 0: 1 });
});

test('an upload sent before its confirmation and stored after it is not an upload after confirmation', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const bytes = pcm(4);
  // The first upload is held while a second one is sent and confirmed: what a worker killed
  // mid-upload and its restart look like from the service.
  await fake.control('POST', 'faults', { match: { endpoint: 'storage' }, times: 1, action: { delayMs: 500 } });
  const target = await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(0, bytes));
  const held = fake.request(target.json.method, target.json.upload_url, { body: bytes, headers: target.json.headers });
  await until(async () => (await fake.control('GET', `log?recording=${id}`)).json.entries.some((e) => e.endpoint === 'storage'));
  assert.equal((await upload(fake, id, 0, bytes)).status, 200);
  assert.equal((await held).status, 200);
  let view = (await fake.control('GET', `recordings/${id}`)).json;
  assert.deepEqual(view.upload_counts, { 0: 2 });
  assert.deepEqual(view.uploads_after_confirmation, {});
  // One sent after the confirmation still counts.
  await upload(fake, id, 0, bytes);
  view = (await fake.control('GET', `recordings/${id}`)).json;
  assert.deepEqual(view.uploads_after_confirmation, { 0: 1 });
});

test('stop declarations are kept; a changed count is a violation', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const stop = (count) => fake.service('POST', `/api/v3/recordings/${id}/stop/`, { client_instance_id: 'client-1', segment_count: count });
  await stop(3);
  await stop(3);
  assert.deepEqual((await fake.control('GET', 'violations')).json.violations, []);
  await stop(2);
  const view = (await fake.control('GET', `recordings/${id}`)).json;
  assert.deepEqual(view.stop_counts, [3, 3, 2]);
  assert.deepEqual(
    (await fake.control('GET', 'violations')).json.violations.map((v) => v.code),
    ['stop_count_changed'],
  );
});

test('incident details must come with their keys in byte order', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const send = (details) => fake.service('POST', `/api/v3/recordings/${id}/incidents/`, { source: 'tauri', code: 'x', details });
  assert.equal((await send({ lost_buffer_count: '1', lost_segment_count: '2' })).status, 201);
  assert.deepEqual((await fake.control('GET', 'violations')).json.violations, []);
  assert.equal((await send({ residue_status: 'blocked', age_days: '8' })).status, 201);
  assert.deepEqual(
    (await fake.control('GET', 'violations')).json.violations.map((v) => v.code),
    ['incident_keys_unsorted'],
  );
});

test('cancel closes an open recording; heartbeats then report it', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  const cancel = await fake.service('POST', `/api/v3/recordings/${id}/cancel/`, { client_instance_id: 'client-1' });
  assert.equal(cancel.json.status, 'cancelled');
  const status = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
  assert.equal(status.json.recording_status, 'cancelled');
  assert.match(status.json.audio_segments_closed_at, /^\d{4}-/);
  assert.equal(
    (await fake.service('POST', `/api/v3/recordings/${id}/heartbeat/`, { client_instance_id: 'client-1' })).json.status,
    'cancelled',
  );
  const late = await fake.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(0, pcm(2)));
  assert.equal(late.json.code, 'recording_segments_closed');
});

test('a stopped recording closes after the grace period even with segments missing', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  const id = await declared(fake);
  await fake.control('PUT', 'config', { closeGraceMs: 0 });
  await fake.service('POST', `/api/v3/recordings/${id}/stop/`, { client_instance_id: 'client-1', segment_count: 2 });
  const status = await until(async () => {
    const answer = await fake.service('GET', `/api/v3/recordings/${id}/segments/status/`);
    return answer.json.recording_status === 'completed' && answer;
  }, 'the recording completed');
  assert.notEqual(status.json.audio_segments_closed_at, null);
});
