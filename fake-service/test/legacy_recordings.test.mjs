import { test } from 'node:test';
import assert from 'node:assert/strict';
import { jsonHeaders, metadata, start } from './helpers.mjs';

const pcm = (n, fill = 1) => Buffer.alloc(n, fill);
const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const base = `/api/recordings/${ID}`;

async function declared(fake, status = 'recording') {
  await fake.control('PUT', 'legacy-config', { extraUploadHeadersAllowed: ['connection'] });
  await fake.control('POST', 'legacy-recordings', { recording_uuid: ID, client_instance_id: 'client-1', status });
}

async function upload(fake, index, bytes, { corrupt = false } = {}) {
  const target = await fake.service('POST', `${base}/segments/upload-url/`, metadata(index, bytes));
  if (target.status !== 200) return target;
  const body = corrupt ? Buffer.from(bytes).fill(9, 0, 1) : bytes;
  const put = await fake.request(target.json.method, target.json.upload_url, { body, headers: target.json.headers });
  if (put.status !== 200) return put;
  return fake.service('POST', `${base}/segments/complete/`, metadata(index, bytes));
}

test('the earlier API walks starting, recording, stop_requested, stopping and closes once every declared index is confirmed', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  await declared(fake, 'starting');
  const body = { client_instance_id: 'client-1' };
  assert.equal((await fake.service('POST', `${base}/confirm/`, body)).json.status, 'recording');
  const beat = await fake.service('POST', `${base}/heartbeat/`, body);
  assert.equal(beat.json.should_continue, true);
  assert.equal((await upload(fake, 0, pcm(8))).status, 200);
  assert.equal((await fake.service('POST', `${base}/stop-request/`, body)).json.status, 'stop_requested');
  const stop = await fake.service('POST', `${base}/stop/`, {
    ...body,
    segment_count: 2,
    capture_closed_at: '2026-12-16T11:00:00.123456789Z',
  });
  assert.equal(stop.json.status, 'stopping');
  let status = (await fake.service('GET', `${base}/segments/status/`)).json;
  assert.deepEqual(status, {
    recording_uuid: ID,
    recording_status: 'stopping',
    expected_segment_count: 2,
    audio_segments_closed_at: null,
    confirmed_segment_indexes: [0],
    confirmed_segment_count: 1,
    contiguous_confirmed_segment_count: 1,
  });
  assert.equal((await upload(fake, 1, pcm(4, 2))).status, 200);
  status = (await fake.service('GET', `${base}/segments/status/`)).json;
  assert.equal(status.recording_status, 'closed');
  assert.ok(status.audio_segments_closed_at);
  // Closed: the terminal refusals the client's classifier knows.
  const confirmedAgain = await fake.service('POST', `${base}/segments/complete/`, metadata(0, pcm(8)));
  assert.equal(confirmedAgain.status, 200, 'a confirmed index stays idempotent');
  const refused = await fake.service('POST', `${base}/segments/upload-url/`, metadata(2, pcm(8)));
  assert.deepEqual([refused.status, refused.json.code], [409, 'audio_segment_manifest_closed']);
  assert.match(refused.json.message, /not accepting audio segments/);
  const again = await fake.service('POST', `${base}/stop/`, { ...body, segment_count: 2, capture_closed_at: '2026-12-16T11:00:00Z' });
  assert.equal(again.status, 200, 'the same declaration again is answered as before');
  const other = await fake.service('POST', `${base}/stop/`, { ...body, segment_count: 3, capture_closed_at: '2026-12-16T11:00:00Z' });
  assert.deepEqual([other.status, other.json.code], [409, 'recording_already_finalized']);
  assert.equal((await fake.service('POST', `${base}/stop-request/`, body)).status, 200, 'a stop request stays idempotent');
  assert.deepEqual((await fake.control('GET', `legacy-recordings/${ID}/segments/1`)).body, pcm(4, 2));
  assert.deepEqual((await fake.control('GET', 'violations')).json.violations, []);
});

test('the earlier API refuses other owners, inexact bodies, missing credentials and uploads that do not match', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  await declared(fake);
  const cases = [
    [
      'another owner',
      () => fake.service('POST', `${base}/heartbeat/`, { client_instance_id: 'client-2' }),
      403,
      'recording_owner_mismatch',
    ],
    ['an extra key', () => fake.service('POST', `${base}/heartbeat/`, { client_instance_id: 'client-1', x: 1 }), 400, 'validation_error'],
    [
      'a count that is not a number',
      () =>
        fake.service('POST', `${base}/stop/`, {
          client_instance_id: 'client-1',
          segment_count: '2',
          capture_closed_at: '2026-12-16T11:00:00Z',
        }),
      400,
      'validation_error',
    ],
    [
      'a closing time that is not RFC 3339',
      () => fake.service('POST', `${base}/stop/`, { client_instance_id: 'client-1', segment_count: 2, capture_closed_at: 'yesterday' }),
      400,
      'validation_error',
    ],
    [
      'no token',
      () => fake.request('POST', `${base}/heartbeat/`, { json: { client_instance_id: 'client-1' }, headers: { 'x-desktop-version': '1' } }),
      401,
      'not_authenticated',
    ],
    ['an unknown recording', () => fake.service('GET', '/api/recordings/0000/segments/status/'), 404, 'recording_not_found'],
  ];
  for (const [name, call, status, code] of cases) {
    const answer = await call();
    assert.deepEqual([answer.status, answer.json?.code], [status, code], name);
  }
  const corrupt = await upload(fake, 0, pcm(8), { corrupt: true });
  assert.deepEqual([corrupt.status, corrupt.body.toString()], [400, 'BadDigest']);
  const target = await fake.service('POST', `${base}/segments/upload-url/`, metadata(0, pcm(8)));
  const short = await fake.request('PUT', target.json.upload_url, { body: pcm(6), headers: target.json.headers });
  assert.deepEqual([short.status, short.body.toString()], [400, 'IncompleteBody']);
  const unconfirmed = await fake.service('POST', `${base}/segments/complete/`, metadata(0, pcm(8)));
  assert.deepEqual([unconfirmed.status, unconfirmed.json.code], [409, 'segment_not_uploaded']);
  assert.deepEqual((await fake.control('GET', `legacy-recordings/${ID}`)).json.confirmed_segment_indexes, []);
});

// A page recording by itself in a browser: signed in with the session cookie, X-CSRFToken on
// writes, from the app origin (CORS) or its own, uploading 327,680-byte segments to the
// presigned target, and cancelling with a keep-alive request as it unloads.
test('the earlier API serves a page in a browser: cookie session with CSRF, CORS for the app origin, its segment size, the unload cancel', async (t) => {
  const fake = await start();
  t.after(() => fake.close());
  await fake.control('PUT', 'legacy-config', { extraUploadHeadersAllowed: ['connection', 'origin'] });
  const BROWSER = '/_allauth/browser/v1';
  const config = await fake.request('GET', `${BROWSER}/config`, { headers: jsonHeaders });
  const csrf = /csrftoken=([^;]+)/.exec(config.headers['set-cookie'].join(';'))[1];
  const demo = (await fake.control('GET', 'accounts/demo')).json;
  const login = await fake.request('POST', `${BROWSER}/auth/login`, {
    json: demo,
    headers: { ...jsonHeaders, cookie: `csrftoken=${csrf}`, 'x-csrftoken': csrf },
  });
  const session = /sessionid=([^;]+)/.exec(login.headers['set-cookie'].join(';'))[1];
  const jar = `csrftoken=${csrf}; sessionid=${session}`;
  const APP = 'nuvra://localhost';
  const page = (method, path, json, extra = {}) =>
    fake.request(method, path, { json, headers: { ...jsonHeaders, cookie: jar, 'x-csrftoken': csrf, origin: APP, ...extra } });

  const preflight = await fake.request('OPTIONS', '/api/sessions/5e551000-0000-4000-8000-000000000002/recordings/', {
    headers: {
      origin: APP,
      'access-control-request-method': 'POST',
      'access-control-request-headers': 'content-type, x-csrftoken, idempotency-key, x-client-instance-id',
    },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers['access-control-allow-credentials'], 'true');

  const created = await page('POST', '/api/sessions/5e551000-0000-4000-8000-000000000002/recordings/', undefined, {
    'idempotency-key': 'key-1',
    'x-client-instance-id': 'page-1',
  });
  assert.equal(created.status, 201);
  assert.equal(created.headers['access-control-allow-origin'], APP);
  const uuid = created.json.uuid;
  const base = `/api/recordings/${uuid}`;
  const body = { client_instance_id: 'page-1' };
  const withoutCsrf = await fake.request('POST', `${base}/confirm/`, { json: body, headers: { ...jsonHeaders, cookie: jar } });
  assert.deepEqual([withoutCsrf.status, withoutCsrf.json.code], [403, 'csrf_failed']);
  assert.equal((await page('POST', `${base}/confirm/`, body)).json.status, 'recording');
  assert.equal((await page('GET', `${base}/segments/status/`)).status, 200, 'reads need no CSRF token');

  const full = Buffer.alloc(327680, 3);
  const target = await page('POST', `${base}/segments/upload-url/`, metadata(0, full, 'page-1'));
  assert.equal(target.status, 200, JSON.stringify(target.json));
  const put = await fake.request(target.json.method, target.json.upload_url, {
    body: full,
    headers: { ...target.json.headers, origin: APP },
  });
  assert.equal(put.status, 200, put.body.toString());
  assert.equal(put.headers['access-control-allow-origin'], APP, 'the presigned target answers the app origin');
  assert.equal((await page('POST', `${base}/segments/complete/`, metadata(0, full, 'page-1'))).status, 200);
  const tooLarge = await page('POST', `${base}/segments/upload-url/`, metadata(1, Buffer.alloc(327682), 'page-1'));
  assert.deepEqual([tooLarge.status, tooLarge.json.code], [400, 'validation_error']);

  // What the page sends while it unloads: a keep-alive POST of the phase's action.
  const beacon = await page('POST', `${base}/cancel/`, body);
  assert.equal(beacon.status, 200);
  assert.equal(beacon.json.status, 'cancelled');
  assert.equal((await page('POST', `${base}/cancel/`, body)).status, 200, 'a second cancel changes nothing');
  assert.deepEqual((await fake.control('GET', 'violations')).json.violations, []);
});
