import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { metadata, start, until } from './helpers.mjs';
import { SPAN_SLACK_MS, completeness } from '../src/session_life.mjs';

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

const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json' };
let token;
const api = (method, path, json) =>
  s.request(method, path, { json, headers: { ...jsonHeaders, 'x-desktop-version': '0.5.2', 'x-session-token': token } });
const detail = async (uuid) => (await api('GET', `/api/v3/sessions/${uuid}/`)).json;

async function signIn() {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const r = await s.request('POST', '/_allauth/app/v1/auth/login', { json: demo, headers: jsonHeaders });
  token = r.json.meta.session_token;
}

// A session of its own, without notes, report or captures.
async function freshSession(fields = {}) {
  const made = await s.control('POST', 'clinical/sessions', {
    fields: { title: 'Fresh', notes: '', report_status: 'none', can_generate_report: false, ...fields },
  });
  return made.json.uuid;
}

// Records `seconds` of audio (a tone, or silence) through the recording API and stops.
async function record(session, id, seconds, { tone = true, stop = true } = {}) {
  await s.control('PUT', 'config', { extraUploadHeadersAllowed: ['connection'] });
  const declared = await s.service(
    'POST',
    `/api/v3/sessions/${session}/recordings/`,
    { recording_uuid: id, client_instance_id: 'client-1' },
    token,
  );
  assert.equal(declared.status, 201);
  const bytes = Buffer.alloc(seconds * 32000);
  if (tone) for (let i = 0; i < bytes.length; i += 2) bytes.writeInt16LE(Math.round(8000 * Math.sin(i / 20)), i);
  const target = await s.service('POST', `/api/v3/recordings/${id}/segments/upload-url/`, metadata(0, bytes), token);
  await s.request(target.json.method, target.json.upload_url, { body: bytes, headers: target.json.headers });
  await s.service('POST', `/api/v3/recordings/${id}/segments/complete/`, metadata(0, bytes), token);
  if (stop) await s.service('POST', `/api/v3/recordings/${id}/stop/`, { client_instance_id: 'client-1', segment_count: 1 }, token);
}

test('a delivered capture moves recording → finalizing → finalized with its duration; then a report can be made', async () => {
  await signIn();
  await s.control('PUT', 'clinical/generation', { finalizeMs: 300, processingPolls: 2 });
  const uuid = await freshSession();
  await record(uuid, 'rec-live', 2, { stop: false });
  let session = await detail(uuid);
  assert.deepEqual(
    session.recordings.map((r) => r.status),
    ['recording'],
  );
  assert.equal((await api('DELETE', `/api/v3/sessions/${uuid}/`)).status, 409, 'an active capture keeps the session');
  await s.service('POST', '/api/v3/recordings/rec-live/stop/', { client_instance_id: 'client-1', segment_count: 1 }, token);
  session = await detail(uuid);
  assert.equal(session.recordings[0].status, 'finalizing');
  assert.equal(session.can_generate_report, false);
  session = await until(async () => {
    const now = await detail(uuid);
    return now.recordings[0].status === 'finalized' && now;
  }, 'the capture finalized');
  assert.equal(session.recordings[0].available_audio_duration_ms, 2000);
  assert.equal(session.recordings[0].audio_completeness, 'complete');
  assert.equal(session.recordings[0].missing_audio_segment_count, 0);
  assert.deepEqual(session.recordings[0].diagnostic_codes, []);
  assert.equal(session.can_generate_report, true);

  const started = await api('POST', `/api/v3/sessions/${uuid}/generate-report/`);
  assert.equal(started.status, 200);
  assert.equal(started.json.report_status, 'processing');
  assert.equal((await api('POST', `/api/v3/sessions/${uuid}/generate-report/`)).status, 409, 'one generation at a time');
  const seen = [];
  for (let i = 0; i < 3; i++) seen.push((await detail(uuid)).report_status);
  assert.deepEqual(seen, ['processing', 'ready', 'ready']);
  session = await detail(uuid);
  assert.match(session.report.concise_summary, /2 s of captured audio/);
  assert.equal(session.can_generate_report, false);
  assert.equal((await api('POST', `/api/v3/sessions/${uuid}/generate-report/`)).json.code, 'conflict', 'nothing changed since');

  // Notes change the inputs: generation is allowed again and the report reads out of date.
  assert.equal((await api('PATCH', `/api/v3/sessions/${uuid}/notes/`, { content: 'New notes' })).status, 200);
  session = await detail(uuid);
  assert.equal(session.report_inputs_changed, true);
  assert.equal(session.can_generate_report, true);
  assert.equal((await api('DELETE', `/api/v3/sessions/${uuid}/`)).status, 204);
  assert.equal((await api('GET', `/api/v3/sessions/${uuid}/`)).status, 404);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('a capture with missing audio is finalized partial, with what arrived: a loss the client reported, a segment that never came', async () => {
  await signIn();
  await s.control('PUT', 'clinical/generation', { finalizeMs: 0 });
  await s.control('PUT', 'config', { closeGraceMs: 100 });
  const incident = (id, details) =>
    s.service('POST', `/api/v3/recordings/${id}/incidents/`, { source: 'tauri', code: 'tauri_capture_data_loss', details }, token);
  const stop = (id, segment_count) =>
    s.service('POST', `/api/v3/recordings/${id}/stop/`, { client_instance_id: 'client-1', segment_count }, token);
  const cases = [
    ['buffers lost', async (id) => incident(id, { lost_buffer_count: '1451', lost_segment_count: '0' }), 1, ['partial', 0]],
    ['a segment lost', async (id) => incident(id, { lost_buffer_count: '0', lost_segment_count: '1' }), 1, ['partial', 0]],
    ['an incident without a loss', async (id) => incident(id, { lost_buffer_count: '0', lost_segment_count: '0' }), 1, ['complete', 0]],
    ['a segment that never arrived', async () => {}, 2, ['partial', 1]],
  ];
  for (const [name, before, segments, [expected, missing]] of cases) {
    const uuid = await freshSession();
    const id = `rec-${name.replaceAll(' ', '-')}`;
    await record(uuid, id, 1, { stop: false });
    assert.equal((await before(id))?.status ?? 201, 201, name);
    assert.equal((await stop(id, segments)).status, 200, name);
    // With a segment still missing, the capture is closed once the grace period ends.
    const capture = await until(async () => {
      const now = (await detail(uuid)).recordings[0];
      return now.status === 'finalized' && now;
    }, name).catch(async () => (await detail(uuid)).recordings[0]);
    assert.deepEqual(
      [capture.status, capture.audio_completeness, capture.missing_audio_segment_count, capture.available_audio_duration_ms],
      ['finalized', expected, missing, 1000],
      name,
    );
  }
  // A loss reported after the capture was finalized still marks it.
  const late = await freshSession();
  await record(late, 'rec-late', 1);
  assert.equal((await detail(late)).recordings[0].audio_completeness, 'complete');
  await incident('rec-late', { lost_buffer_count: '3', lost_segment_count: '0' });
  assert.equal((await detail(late)).recordings[0].audio_completeness, 'partial');
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('audio shorter than the span by more than the slack is partial', () => {
  const cases = [
    [{ missingSegments: 0, reportedLoss: false, audioMs: 76_000, spanMs: 91_000 }, 'partial'],
    [{ missingSegments: 0, reportedLoss: false, audioMs: 91_000 - SPAN_SLACK_MS, spanMs: 91_000 }, 'complete'],
    [{ missingSegments: 0, reportedLoss: false, audioMs: 25_000, spanMs: 2_000 }, 'complete'],
    [{ missingSegments: 0, reportedLoss: false, audioMs: 0, spanMs: NaN }, 'complete'],
  ];
  for (const [input, expected] of cases) assert.equal(completeness(input), expected, JSON.stringify(input));
});

test('generation outcomes: waiting for the transcription, failed, stuck, conflict', async () => {
  await signIn();
  await s.control('PUT', 'clinical/generation', { finalizeMs: 200, processingPolls: 1 });
  // A capture still finalizing: the report waits for its transcription first.
  const waiting = await freshSession({ notes: 'Some notes', can_generate_report: true });
  await record(waiting, 'rec-w', 1);
  assert.equal((await api('POST', `/api/v3/sessions/${waiting}/generate-report/`)).json.report_status, 'awaiting_transcription');
  assert.equal((await detail(waiting)).report_status, 'awaiting_transcription');
  await new Promise((r) => setTimeout(r, 250));
  assert.deepEqual([(await detail(waiting)).report_status, (await detail(waiting)).report_status], ['processing', 'ready']);

  const cases = [
    ['failed', ['failed'], true],
    ['stuck', ['processing', 'processing', 'processing'], false],
  ];
  for (const [outcome, statuses, allowedAfter] of cases) {
    await s.control('PUT', 'clinical/generation', { outcome, processingPolls: 1 });
    const uuid = await freshSession({ notes: 'Notes', can_generate_report: true });
    assert.equal((await api('POST', `/api/v3/sessions/${uuid}/generate-report/`)).status, 200, outcome);
    const seen = [];
    for (const _ of statuses) seen.push((await detail(uuid)).report_status);
    assert.deepEqual(seen, statuses, outcome);
    assert.equal((await detail(uuid)).can_generate_report, allowedAfter, outcome);
  }
  await s.control('PUT', 'clinical/generation', { outcome: 'conflict' });
  const refused = await api(
    'POST',
    `/api/v3/sessions/${await freshSession({ notes: 'Notes', can_generate_report: true })}/generate-report/`,
  );
  assert.deepEqual([refused.status, refused.json.code], [409, 'conflict']);
});

test('a silent capture is finalized with the no-signal diagnostic and does not open a generation', async () => {
  await signIn();
  await s.control('PUT', 'clinical/generation', { finalizeMs: 0 });
  const uuid = await freshSession();
  await record(uuid, 'rec-silent', 1, { tone: false });
  const capture = (await detail(uuid)).recordings[0];
  assert.equal(capture.status, 'finalized');
  assert.deepEqual([capture.diagnostic_codes, capture.diagnostic_status], [['backend_audio_no_usable_signal'], 'error']);
  assert.equal((await detail(uuid)).can_generate_report, false);
});

test("the title: trimmed, the user's from then on; a blank one is refused; 150 characters at most", async () => {
  await signIn();
  const uuid = await freshSession();
  const renamed = await api('PATCH', `/api/v3/sessions/${uuid}/title/`, { title: '  Second meeting  ' });
  assert.deepEqual(renamed.json, { title: 'Second meeting', title_source: 'user' });
  for (const title of ['   ', 'x'.repeat(151)])
    assert.equal((await api('PATCH', `/api/v3/sessions/${uuid}/title/`, { title })).status, 400, JSON.stringify(title));
  assert.equal((await detail(uuid)).title, 'Second meeting');
});
