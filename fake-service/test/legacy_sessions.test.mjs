import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { desktopApi, metadata, start } from './helpers.mjs';

let s;
before(async () => {
  s = await start();
});
after(async () => {
  await s.close();
});
beforeEach(async () => {
  await s.control('POST', 'reset');
});

const { api, demoToken } = desktopApi(() => s);
const SESSION = '5e551000-0000-4000-8000-000000000001';
const UNASSIGNED = '5e551000-0000-4000-8000-000000000099';
const CLIENT = 'c1c1c1c1-0000-4000-8000-000000000001';

async function record(token, session, key = 'key-1') {
  const r = await s.request('POST', `/api/sessions/${session}/recordings/`, {
    headers: {
      'x-session-token': token,
      'x-desktop-version': '0.5.2',
      'idempotency-key': key,
      'x-client-instance-id': CLIENT,
      accept: 'application/json',
    },
  });
  assert.equal(r.status, 201);
  return r.json.uuid;
}

test('a draft with its patient, notes and context; its captures are the earlier API recordings of the session', async () => {
  const token = await demoToken();
  const first = await api('GET', `/api/sessions/${SESSION}/`, token);
  assert.equal(first.status, 200);
  assert.equal(first.json.status, 'draft');
  assert.equal(first.json.patient.last_name, 'Lemaire');
  assert.deepEqual(first.json.patient_context, {
    is_first_session: true,
    last_session_summary: null,
    validated_session_after_clinical_start: false,
  });
  assert.deepEqual(first.json.recordings, []);
  const id = await record(token, SESSION);
  const live = (await api('GET', `/api/sessions/${SESSION}/`, token)).json.recordings;
  assert.deepEqual(
    live.map((r) => [r.uuid, r.status, r.client_instance_id]),
    [[id, 'starting', CLIENT]],
  );
  await api('POST', `/api/recordings/${id}/confirm/`, token, { client_instance_id: CLIENT });
  await api('POST', `/api/recordings/${id}/stop/`, token, {
    client_instance_id: CLIENT,
    segment_count: 0,
    capture_closed_at: '2026-12-16T11:00:00Z',
  });
  const done = (await api('GET', `/api/sessions/${SESSION}/`, token)).json.recordings[0];
  assert.equal(done.status, 'done');
  assert.equal(done.ended_at, '2026-12-16T11:00:00Z');
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('a closed capture whose audio is shorter than the span it declared is "done_partial" with what arrived', async () => {
  const token = await demoToken();
  await s.control('PUT', 'legacy-config', { extraUploadHeadersAllowed: ['connection'] });
  const segment = Buffer.alloc(2 * 32_000, 1); // 2 s
  const cases = [
    // [session, seconds from the confirmation to the declared close, segments, status, completeness]
    [SESSION, 2, 1, 'done', 'complete'],
    [UNASSIGNED, 30, 1, 'done_partial', 'partial'],
    // Nothing declared: nothing to be partial of.
    ['5e551000-0000-4000-8000-000000000002', 30, 0, 'done', 'complete'],
  ];
  for (const [session, seconds, segments, status, completeness] of cases) {
    const id = await record(token, session, `key-${session}`);
    const answer = await api('POST', `/api/recordings/${id}/confirm/`, token, { client_instance_id: CLIENT });
    const confirmed = Date.parse(answer.json.confirmed_at);
    if (segments) {
      const target = await api('POST', `/api/recordings/${id}/segments/upload-url/`, token, metadata(0, segment, CLIENT));
      await s.request(target.json.method, target.json.upload_url, { body: segment, headers: target.json.headers });
      assert.equal((await api('POST', `/api/recordings/${id}/segments/complete/`, token, metadata(0, segment, CLIENT))).status, 200);
    }
    const closedAt = new Date(confirmed + seconds * 1000).toISOString();
    await api('POST', `/api/recordings/${id}/stop/`, token, {
      client_instance_id: CLIENT,
      segment_count: segments,
      capture_closed_at: closedAt,
    });
    const capture = (await api('GET', `/api/sessions/${session}/`, token)).json.recordings[0];
    assert.deepEqual(
      [capture.status, capture.audio_completeness, capture.expected_audio_duration_ms, capture.missing_audio_segment_count],
      [status, completeness, seconds * 1000, 0],
      `${seconds} s, ${segments} segment(s)`,
    );
    if (segments) assert.equal(capture.available_audio_duration_ms, 2000);
  }
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('adding to the record: each refusal by its code, then the report prepared over the next reads', async () => {
  const token = await demoToken();
  const validate = (uuid) => api('POST', `/api/sessions/${uuid}/validate/`, token);
  const cases = [['no patient', UNASSIGNED, 400, 'session_validation_missing_patient']];
  for (const [name, uuid, status, code] of cases) {
    const r = await validate(uuid);
    assert.equal(r.status, status, name);
    assert.equal(r.json.code, code, name);
  }
  // Blank notes and no usable capture: nothing to add.
  await api('PATCH', `/api/sessions/${SESSION}/notes/`, token, { content: '  \n ' });
  assert.equal((await validate(SESSION)).json.code, 'session_validation_missing_content');
  const id = await record(token, SESSION);
  const active = await validate(SESSION);
  assert.deepEqual([active.status, active.json.code], [409, 'session_validation_active_recording']);
  assert.equal((await api('DELETE', `/api/sessions/${SESSION}/`, token)).status, 409);
  await api('POST', `/api/recordings/${id}/cancel/`, token, { client_instance_id: CLIENT });
  await api('PATCH', `/api/sessions/${SESSION}/notes/`, token, { content: 'Talked about sleep.' });
  const ok = await validate(SESSION);
  assert.equal(ok.status, 200);
  assert.equal(ok.json.status, 'validated');
  assert.equal(ok.json.summary, null);
  assert.equal(ok.json.post_processing.latest_status, 'queued');
  assert.equal((await api('PATCH', `/api/sessions/${SESSION}/patient/`, token, { patient_uuid: null })).status, 409);
  await api('GET', `/api/sessions/${SESSION}/`, token);
  const ready = (await api('GET', `/api/sessions/${SESSION}/`, token)).json;
  assert.ok(ready.summary.concise_summary);
  assert.ok(ready.next_topics.content);
  const edited = await api('PATCH', `/api/sessions/${SESSION}/summary/`, token, { detailed_summary: 'Edited.' });
  assert.equal(edited.json.detailed_summary, 'Edited.');
  assert.equal(
    (await api('PATCH', `/api/sessions/${SESSION}/summary/`, token, { detailed_summary: 'a', concise_summary: 'b' })).status,
    400,
  );
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('the picker searches patients by name starts; assigning and unassigning with null', async () => {
  const token = await demoToken();
  const found = (await api('GET', '/api/patients/picker/?search=lem', token)).json;
  assert.deepEqual(
    found.map((p) => p.last_name),
    ['Lemaire'],
  );
  assert.ok((await api('GET', '/api/patients/picker/', token)).json.length > 30);
  const assigned = await api('PATCH', `/api/sessions/${UNASSIGNED}/patient/`, token, { patient_uuid: found[0].uuid });
  assert.equal(assigned.json.patient.uuid, found[0].uuid);
  const cleared = await api('PATCH', `/api/sessions/${UNASSIGNED}/patient/`, token, { patient_uuid: null });
  assert.equal(cleared.json.patient, null);
  assert.equal((await api('PATCH', `/api/sessions/${UNASSIGNED}/patient/`, token, { patient_uuid: 'not-a-uuid' })).status, 400);
  assert.equal((await api('DELETE', `/api/sessions/${UNASSIGNED}/`, token)).status, 204);
  assert.equal((await api('GET', `/api/sessions/${UNASSIGNED}/`, token)).status, 404);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});
